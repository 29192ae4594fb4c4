/*
 * Carries out the file operations with POSIX calls on the descriptor kept in native. read(),
 * readAt() and writeAllAt() start again when a signal interrupts them (EINTR), so callers see
 * data, the end or a real failure. Failing calls go through systemFailure(), which keeps the text
 * for errorString(); setPermissions() drops its result.
 */
#include "files/nativefile.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "files/posixstamp.h"
#include "files/writeall.h"

namespace {

int descriptor(std::intptr_t native)
{
    return static_cast<int>(native);
}

} // namespace

bool NativeFile::systemFailure()
{
    // Has to run before another call can overwrite errno; the false lets callers end with "||
    // systemFailure()".
    error = std::generic_category().message(errno);
    return false;
}

bool NativeFile::close()
{
    if (native == invalid)
        return true;
    const int closed = ::close(descriptor(native));
    // Forgotten even when close() failed: the number may already belong to another file, and the
    // destructor must not close it again.
    native = invalid;
    return closed == 0 || systemFailure();
}

std::int64_t NativeFile::read(char *data, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(descriptor(native), data, size);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            systemFailure();
            return -1;
        }
    }
}

std::int64_t NativeFile::readAt(std::int64_t offset, char *data, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::pread(descriptor(native), data, size, off_t(offset));
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            systemFailure();
            return -1;
        }
    }
}

bool NativeFile::writeAll(const char *data, std::size_t size)
{
    return ::writeAll(descriptor(native), data, size) || systemFailure();
}

bool NativeFile::writeAllAt(std::int64_t offset, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::pwrite(descriptor(native), data, size, off_t(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO; // no progress on a regular file: give up, do not spin
            return systemFailure();
        }
        // A short write moves all three: 100 bytes at offset 50 with 30 taken go on with 70 at 80.
        data += done;
        size -= std::size_t(done);
        offset += done;
    }
    return true;
}

bool NativeFile::truncate(std::int64_t size)
{
    // ftruncate() leaves the position alone, so lseek() moves it to the new end, where the next
    // writeAll() appends.
    return (::ftruncate(descriptor(native), off_t(size)) == 0 &&
            ::lseek(descriptor(native), off_t(size), SEEK_SET) == off_t(size)) ||
           systemFailure();
}

std::int64_t NativeFile::seekToEnd()
{
    const off_t end = ::lseek(descriptor(native), 0, SEEK_END);
    if (end < 0)
        systemFailure();
    return end;
}

void NativeFile::setPermissions(unsigned permissions)
{
    ::fchmod(descriptor(native), mode_t(permissions));
}

bool NativeFile::stamp(FileStamp *stamp)
{
    struct stat info;
    if (::fstat(descriptor(native), &info) != 0)
        return systemFailure();
    *stamp = stampFromStatus(info);
    return true;
}
