#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/filestamp.h"

/// An open file of the installation: a descriptor on POSIX, a HANDLE on
/// Windows. Only FolderHandle::openFile() opens one, so it never was reached
/// through a link. Closes itself; failures leave the system's text in
/// errorString().
class NativeFile
{
public:
    NativeFile() = default;
    ~NativeFile();
    NativeFile(NativeFile &&other) noexcept;
    NativeFile &operator=(NativeFile &&other) noexcept;
    NativeFile(const NativeFile &) = delete;
    NativeFile &operator=(const NativeFile &) = delete;

    bool isOpen() const { return native != invalid; }
    // False when the system reports a write that failed late (NFS, quotas).
    bool close();

    // Up to size bytes from the current position: the count, 0 at the end,
    // -1 on a read error.
    std::int64_t read(char *data, std::size_t size);
    // The same at offset, leaving the current position alone.
    std::int64_t readAt(std::int64_t offset, char *data, std::size_t size);
    // Writes all of data, however many calls the system takes for it.
    bool writeAll(const char *data, std::size_t size);
    // The same at offset; where the current position ends up differs between
    // systems, so a caller that mixes both sets it again with truncate().
    bool writeAllAt(std::int64_t offset, const char *data, std::size_t size);
    // Cuts the file to its first size bytes and goes to its end.
    bool truncate(std::int64_t size = 0);
    // Goes to the end; the file's size, or -1.
    std::int64_t seekToEnd();
    // The POSIX permission bits; Windows has none to carry over.
    void setPermissions(unsigned permissions);
    bool stamp(FileStamp *stamp);

    const std::string &errorString() const { return error; }

private:
    friend class FolderHandle;
    // A HANDLE fits, and INVALID_HANDLE_VALUE is -1 as well.
    static constexpr std::intptr_t invalid = -1;

    bool systemFailure();

    std::intptr_t native = invalid;
    std::string error;
};
