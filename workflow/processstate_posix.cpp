#include "workflow/processstate.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "workflow/procfile.h"

namespace {

// An ended process that its parent has not reaped yet still answers kill():
// /proc/PID/stat tells it by its state, Z (zombie) or X (dead). The state
// follows the name in parentheses, which may hold any byte, ')' too.
bool hasEnded(std::int64_t pid)
{
    const std::optional<std::string> stat =
        ProcFile::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return ::access("/proc/self/stat", F_OK) == 0; // gone meanwhile, unless no /proc
    const std::string::size_type nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat->size())
        return false;
    const char state = (*stat)[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

bool processIsRunning(std::int64_t pid)
{
    if (pid <= 0)
        return false;
    // EPERM: it runs, under another user.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    return !hasEnded(pid);
}
