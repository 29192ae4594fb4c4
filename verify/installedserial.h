#pragma once

#include <cstdint>
#include <string>

/// The highest list serial this installation has accepted, kept in
/// patchlist.serial in the current directory as one decimal number and LF.
/// It is what stops a replayed older signed set from downgrading the game.
class InstalledSerial
{
public:
    static constexpr const char *fileName = "patchlist.serial";

    // 0 when there is no record: missing, not a plain file, or not a number.
    // Whoever can change the installation can change the game itself, so a
    // damaged record costs only the rollback guard, never the patching.
    static std::uint64_t read();

    // Replaces the record whole: a new file is written beside it and renamed
    // over it, so a link of that name is replaced, never followed.
    static bool write(std::uint64_t serial, std::string *error);
};
