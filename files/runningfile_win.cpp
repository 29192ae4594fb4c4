/*
 * Targets are renamed away first, under a name numbered by GetCurrentProcessId().
 */
#include "files/runningfile.h"

#include <windows.h>

bool RunningFile::mustSetAside()
{
    return true;
}

unsigned long RunningFile::processId()
{
    return GetCurrentProcessId();
}
