/*
 * Walks a relative path from the current directory one level at a time and keeps hold of the last
 * level reached: as a descriptor on POSIX systems, as a path string on Windows. open() cuts the
 * path up with levelsOf(), optionally makes each level, then checks it before going on to the
 * next. A refusal goes through fail(), which closes the handle and records the reason, so a handle
 * is open only after a whole walk. Each open() first drops the earlier folder and failure, so one
 * object can be used again.
 */
#include "verify/folderhandle.h"

#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "verify/widepath.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Empty and "." levels are dropped, so "a//b\.\c/" gives a, b, c and "" gives no level at all.
// ".." is passed on for open() to refuse. The views point into path, which must outlive them.
std::vector<std::string_view> levelsOf(std::string_view path)
{
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        const std::string_view level = path.substr(start, end - start);
        if (!level.empty() && level != ".")
            levels.push_back(level);
        start = end + 1;
    }
    return levels;
}

} // namespace

FolderHandle::~FolderHandle()
{
    close();
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
{
    *this = std::move(other);
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    // Without this test, close() below would drop the very folder that is to be kept.
    if (this == &other)
        return *this;
    close();
#ifdef _WIN32
    path = std::move(other.path);
    opened = std::exchange(other.opened, false);
#else
    fd = std::exchange(other.fd, -1);
#endif
    lastFailure = other.lastFailure;
    error = std::move(other.error);
    return *this;
}

bool FolderHandle::fail(Failure failure, const std::string &text)
{
    // Levels already walked are given up too. Folders made on the way stay on disk.
    close();
    lastFailure = failure;
    error = text;
    return false;
}

#ifndef _WIN32

bool FolderHandle::isOpen() const
{
    return fd >= 0;
}

void FolderHandle::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool FolderHandle::open(std::string_view relativeFolder, Mode mode)
{
    close();
    lastFailure = Failure::None;
    error.clear();
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(Failure::SystemError, std::generic_category().message(errno));

    for (const std::string_view level : levelsOf(relativeFolder)) {
        const std::string name(level);
        // O_NOFOLLOW would not stop "..", which is a real folder and no link.
        if (name == "..")
            return fail(Failure::NotAFolder, "The path leads outside the installation");
        // An existing entry is no error here, whatever its kind: the openat() below decides
        // whether it is a folder.
        if (mode == Mode::CreateMissing && ::mkdirat(fd, name.c_str(), 0777) != 0 &&
            errno != EEXIST)
            return fail(errno == ENOENT ? Failure::Missing : Failure::SystemError,
                        std::generic_category().message(errno));
        // O_NOFOLLOW refuses a link as the last component; O_DIRECTORY anything
        // that is no folder. Each level is opened relative to the one before,
        // so no level is ever looked up through a link.
        const int next =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved first, because fstatat() may overwrite errno. The extra look is needed since a
            // link can fail with ENOTDIR, just as a plain file does.
            const int code = errno;
            struct stat status;
            if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                return fail(Failure::Link, "A folder on the way is a link");
            if (code == ENOENT)
                return fail(Failure::Missing, std::generic_category().message(code));
            if (code == ENOTDIR)
                return fail(Failure::NotAFolder, std::generic_category().message(code));
            return fail(Failure::SystemError, std::generic_category().message(code));
        }
        ::close(fd);
        // The parent is closed only after the child is open, as openat() and fstatat() need it.
        // From here fd owns the child, and fail() or close() releases it.
        fd = next;
    }
    return true;
}

#else // _WIN32

bool FolderHandle::isOpen() const
{
    return opened;
}

void FolderHandle::close()
{
    opened = false;
    path.clear();
}

bool FolderHandle::open(std::string_view relativeFolder, Mode mode)
{
    close();
    lastFailure = Failure::None;
    error.clear();
    std::wstring current = L".";
    for (const std::string_view level : levelsOf(relativeFolder)) {
        if (level == "..")
            return fail(Failure::NotAFolder, "The path leads outside the installation");
        current += L'\\';
        current += wideFromNarrow(level);
        if (mode == Mode::CreateMissing && !CreateDirectoryW(current.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(Failure::SystemError, std::system_category().message(int(GetLastError())));
        // Describes the entry itself, not a link's target. A link to a folder may carry the
        // directory attribute as well, hence the link test comes first.
        const DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return fail(Failure::Missing, std::system_category().message(int(code)));
            return fail(Failure::SystemError, std::system_category().message(int(code)));
        }
        // Junctions and symbolic links are both reparse points; the patcher
        // runs elevated there, so following one could write anywhere.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return fail(Failure::Link, "A folder on the way is a link");
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return fail(Failure::NotAFolder, "A part of the path is not a folder");
    }
    // Set only once every level has passed: "maps/x" gives ".\maps\x", and "" gives ".".
    path = current;
    opened = true;
    return true;
}

#endif
