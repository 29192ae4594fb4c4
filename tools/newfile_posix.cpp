#include "tools/newfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/writeall.h"

NewFileResult createNewFile(const std::filesystem::path &path, std::string_view text,
                            bool ownerOnly, std::string *error)
{
    // 0666 less the umask is what a plain new file gets, so the web server's
    // user can read the lists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          ownerOnly ? 0600 : 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return NewFileResult::Exists;
        *error = "cannot create " + path.native() + ": " + std::strerror(errno);
        return NewFileResult::Failed;
    }
    // The umask may take rights away, never add them; a private key's mode
    // is set outright all the same.
    bool ok = (!ownerOnly || ::fchmod(fd, 0600) == 0) && writeAll(fd, text.data(), text.size()) &&
              ::fsync(fd) == 0;
    const int writeErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path.native() + ": " + std::strerror(writeErrno);
        ::unlink(path.c_str());
        return NewFileResult::Failed;
    }
    return NewFileResult::Created;
}

bool moveOver(const std::filesystem::path &from, const std::filesystem::path &to,
              std::string *error)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    *error = std::strerror(errno);
    return false;
}

void syncFolder(const std::filesystem::path &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
