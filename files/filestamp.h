#pragma once

#include <cstdint>

/// What the file system says about a file without reading it: enough to tell
/// that a file is still the very one whose digest was taken. Any write changes
/// the size or a time; a file swapped in under the same name has another
/// identity.
struct FileStamp
{
    std::int64_t size = 0;
    // Seconds and nanoseconds since 1970 (Windows: 100 ns units since 1601 in
    // the seconds field, nanoseconds 0); only compared, never shown.
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    // The change time of the inode (Windows: ChangeTime): a write that put the
    // modification time back still moves it.
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    // Device and inode (Windows: volume serial number and file index).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileStamp &other) const
    {
        return size == other.size && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds &&
               changedSeconds == other.changedSeconds &&
               changedNanoseconds == other.changedNanoseconds && device == other.device &&
               inode == other.inode;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};
