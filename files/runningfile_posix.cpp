/*
 * New versions go straight over the target; getpid() numbers kept copies.
 */
#include "files/runningfile.h"

#include <unistd.h>

bool RunningFile::mustSetAside()
{
    return false;
}

unsigned long RunningFile::processId()
{
    return static_cast<unsigned long>(::getpid());
}
