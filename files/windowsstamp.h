#pragma once

#ifdef _WIN32

#include <cstdint>

#include <windows.h>

#include "files/filestamp.h"

// Last-write and change time in 100 ns units since 1601 (in the seconds
// fields), volume serial and file index as the identity.
inline bool stampFromHandle(HANDLE handle, FileStamp *stamp)
{
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &information) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    const auto fileTime = [](const FILETIME &time) {
        return (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    stamp->size = (std::int64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp->modifiedSeconds = fileTime(information.ftLastWriteTime);
    stamp->modifiedNanoseconds = 0;
    stamp->changedSeconds = basic.ChangeTime.QuadPart;
    stamp->changedNanoseconds = 0;
    stamp->device = information.dwVolumeSerialNumber;
    stamp->inode = (std::uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

#endif
