#include "files/folderhandle.h"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/posixstamp.h"

// The folder is one descriptor; every entry operation is the *at() call
// relative to it, so no name is looked up through a path that could change.

namespace {

constexpr const char *notOpen = "The folder is not open";

std::string systemText()
{
    return std::generic_category().message(errno);
}

} // namespace

void FolderHandle::closeLevels(const std::vector<std::intptr_t> &levels)
{
    for (const std::intptr_t level : levels)
        ::close(int(level));
}

bool FolderHandle::isMissingError(unsigned long systemError)
{
    return systemError == ENOENT;
}

bool FolderHandle::failWithSystemError()
{
    lastSystemError = static_cast<unsigned long>(errno);
    error = systemText();
    return false;
}

bool FolderHandle::openCurrentFolder()
{
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(Failure::SystemError, systemText());
    levels.assign(1, fd);
    return true;
}

bool FolderHandle::enter(const std::string &name, Mode mode)
{
    const int fd = int(levels.back());
    if (mode == Mode::CreateMissing && ::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(errno == ENOENT ? Failure::Missing : Failure::SystemError, systemText());
    // O_NOFOLLOW refuses a link as the last component; O_DIRECTORY anything
    // that is no folder. Each level is opened relative to the one before,
    // so no level is ever looked up through a link.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
        const int code = errno;
        struct stat status;
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            return fail(Failure::Link, "A folder on the way is a link");
        const std::string text = std::generic_category().message(code);
        if (code == ENOENT)
            return fail(Failure::Missing, text);
        if (code == ENOTDIR)
            return fail(Failure::NotAFolder, text);
        return fail(Failure::SystemError, text);
    }
    ::close(fd);
    levels.back() = next;
    return true;
}

FolderHandle::Entry FolderHandle::entry(const std::string &name)
{
    Entry found;
    if (levels.empty()) {
        error = notOpen;
        found.type = Entry::Type::Unknown;
        return found;
    }
    struct stat info;
    if (::fstatat(int(levels.back()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return found;
        failWithSystemError();
        found.type = Entry::Type::Unknown;
        return found;
    }
    if (S_ISLNK(info.st_mode))
        found.type = Entry::Type::Link;
    else if (S_ISDIR(info.st_mode))
        found.type = Entry::Type::Folder;
    else if (!S_ISREG(info.st_mode))
        found.type = Entry::Type::Other;
    else {
        found.type = Entry::Type::Regular;
        found.stamp = stampFromStatus(info);
        found.permissions = info.st_mode & 07777;
    }
    return found;
}

bool FolderHandle::openFile(const std::string &name, Access access, NativeFile *file,
                            FileStamp *stamp)
{
    file->close();
    if (levels.empty()) {
        file->error = notOpen;
        return false;
    }
    if (access == Access::CreateNew && !stamp) {
        // O_EXCL makes a new regular file or fails on any name that is
        // taken, a link or FIFO included: nothing to look at afterwards.
        const int fd =
            ::openat(int(levels.back()), name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0)
            return file->systemFailure();
        file->native = fd;
        return true;
    }
    // O_NONBLOCK: should a FIFO stand under the name, open() returns at once
    // instead of waiting for a writer; the check below then refuses it.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (access == Access::Read)
        flags |= O_RDONLY;
    else
        flags |= O_RDWR;
    if (access == Access::CreateNew)
        flags |= O_CREAT | O_EXCL;
    const int fd = ::openat(int(levels.back()), name.c_str(), flags, 0666);
    if (fd < 0) {
        file->systemFailure();
        return false;
    }
    file->native = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        file->systemFailure();
        file->close();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        file->close();
        file->error = "The file is no regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (access == Access::Read) {
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    if (stamp)
        *stamp = stampFromStatus(info);
    return true;
}

bool FolderHandle::rename(const std::string &from, const std::string &to)
{
    if (levels.empty())
        return fail(Failure::SystemError, notOpen);
    const int fd = int(levels.back());
    return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0 || failWithSystemError();
}

bool FolderHandle::remove(const std::string &name)
{
    if (levels.empty())
        return fail(Failure::SystemError, notOpen);
    return ::unlinkat(int(levels.back()), name.c_str(), 0) == 0 || failWithSystemError();
}

std::vector<std::string> FolderHandle::regularFileNames()
{
    std::vector<std::string> names;
    if (levels.empty())
        return names;
    // fdopendir takes the descriptor over: give it a copy.
    const int copy = ::openat(int(levels.back()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR *directory = ::fdopendir(copy);
    if (!directory) {
        ::close(copy);
        return names;
    }
    while (const dirent *found = ::readdir(directory)) {
        if (found->d_type == DT_REG) {
            names.emplace_back(found->d_name);
            continue;
        }
        if (found->d_type != DT_UNKNOWN)
            continue;
        struct stat status;
        if (::fstatat(int(levels.back()), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            names.emplace_back(found->d_name);
    }
    ::closedir(directory);
    return names;
}
