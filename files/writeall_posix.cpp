/*
 * Repeats write() on what remains until size reaches 0.
 */
#include "files/writeall.h"

#include <cerrno>

#include <unistd.h>

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return false;
        // write() sets no errno for 0, and retrying might never end; EIO gives the caller a
        // reason.
        if (done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        size -= std::size_t(done);
    }
    return true;
}
