#pragma once

#include <cstdint>

// Whether a process of this id is running. Each platform supplies it
// (processstate_posix.cpp, processstate_win.cpp).
bool processIsRunning(std::int64_t pid);
