/*
 * Carries out the file operations with Win32 calls on the HANDLE kept as an integer in native. One
 * call moves at most largestCall bytes: the reads may therefore return less than asked, while the
 * two write functions loop until nothing is left. Failures reach errorString() through
 * systemFailure().
 */
#include "files/nativefile.h"

#include <system_error>

#include <windows.h>

#include "files/windowsstamp.h"

namespace {

HANDLE handleOf(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

// WriteFile and ReadFile take a DWORD count.
constexpr std::size_t largestCall = 0x40000000u;

} // namespace

bool NativeFile::systemFailure()
{
    // GetLastError() is read first, before another call can replace it.
    error = std::system_category().message(int(GetLastError()));
    return false;
}

bool NativeFile::close()
{
    if (native == invalid)
        return true;
    const BOOL closed = CloseHandle(handleOf(native));
    // Cleared whatever CloseHandle() said, so the destructor does not close the same HANDLE twice.
    native = invalid;
    return closed || systemFailure();
}

std::int64_t NativeFile::read(char *data, std::size_t size)
{
    DWORD got = 0;
    if (!ReadFile(handleOf(native), data, DWORD(size < largestCall ? size : largestCall), &got,
                  nullptr)) {
        systemFailure();
        return -1;
    }
    return got;
}

std::int64_t NativeFile::readAt(std::int64_t offset, char *data, std::size_t size)
{
    // The 64-bit offset travels as two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = DWORD(offset & 0xffffffff);
    where.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handleOf(native), data, DWORD(size < largestCall ? size : largestCall), &got,
                  &where)) {
        // Reading at or past the end is the end, not an error.
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        systemFailure();
        return -1;
    }
    return got;
}

bool NativeFile::writeAll(const char *data, std::size_t size)
{
    while (size > 0) {
        DWORD done = 0;
        // The cap applies to each round: 2.5 GiB go out as 1 GiB, 1 GiB and 0.5 GiB when each call
        // takes all it is given.
        if (!WriteFile(handleOf(native), data, DWORD(size < largestCall ? size : largestCall),
                       &done, nullptr))
            return systemFailure();
        data += done;
        size -= done;
    }
    return true;
}

bool NativeFile::writeAllAt(std::int64_t offset, const char *data, std::size_t size)
{
    while (size > 0) {
        OVERLAPPED where{};
        where.Offset = DWORD(offset & 0xffffffff);
        where.OffsetHigh = DWORD(offset >> 32);
        DWORD done = 0;
        if (!WriteFile(handleOf(native), data, DWORD(size < largestCall ? size : largestCall),
                       &done, &where))
            return systemFailure();
        data += done;
        size -= done;
        offset += done;
    }
    return true;
}

bool NativeFile::truncate(std::int64_t size)
{
    LARGE_INTEGER end{};
    end.QuadPart = size;
    // SetEndOfFile() cuts at the current position, so the pointer has to move first; it then
    // stands at the new end for the next writeAll().
    return (SetFilePointerEx(handleOf(native), end, nullptr, FILE_BEGIN) &&
            SetEndOfFile(handleOf(native))) ||
           systemFailure();
}

std::int64_t NativeFile::seekToEnd()
{
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(handleOf(native), LARGE_INTEGER{}, &end, FILE_END)) {
        systemFailure();
        return -1;
    }
    return end.QuadPart;
}

void NativeFile::setPermissions(unsigned) {}

bool NativeFile::stamp(FileStamp *stamp)
{
    return stampFromHandle(handleOf(native), stamp) || systemFailure();
}
