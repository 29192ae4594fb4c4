#pragma once

#include <string>

#include "tools/costplanner.h"

/// A patch's cost as `corvan2-patchkit cost` prints it: a table for people,
/// or JSON for scripts, with every figure in bytes.
class CostReport
{
public:
    static std::string text(const PatchCost &cost);
    static std::string json(const PatchCost &cost);

    // "1.5 KiB", "4.3 MiB", "2.0 GiB"; below a KiB in bytes.
    static std::string sizeText(std::uint64_t bytes);
    // "0.4 s", "12 min 5 s", "2 h 3 min".
    static std::string durationText(double seconds);
};
