/*
 * Fills a FileStamp from a POSIX stat result: size, both times with their nanoseconds, and device
 * with inode, which together identify a file on the system.
 */
#pragma once

#ifndef _WIN32

#include <sys/stat.h>

#include "files/filestamp.h"

inline FileStamp stampFromStatus(const struct stat &info)
{
    FileStamp stamp;
    stamp.size = info.st_size;
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.changedSeconds = info.st_ctim.tv_sec;
    stamp.changedNanoseconds = info.st_ctim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    return stamp;
}

#endif
