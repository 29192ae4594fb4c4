#pragma once

#include <cstdint>

// Whether a process of this id is running; one that has ended but is not yet
// reaped by its parent (a zombie) is not. Each platform supplies it
// (processstate_posix.cpp, processstate_win.cpp).
bool processIsRunning(std::int64_t pid);
