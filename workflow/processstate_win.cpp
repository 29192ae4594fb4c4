/*
 * Opens the process by its id and polls the handle, which becomes signalled once the process ends.
 */
#include "workflow/processstate.h"

#include <windows.h>

bool processIsRunning(std::int64_t pid)
{
    if (pid <= 0)
        return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    // Refused access still proves that the process exists.
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}
