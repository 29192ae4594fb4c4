#include "workflow/processstate.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>

bool processIsRunning(std::int64_t pid)
{
    if (pid <= 0)
        return false;
    // EPERM: it runs, under another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}
