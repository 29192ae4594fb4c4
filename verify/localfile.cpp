/*
 * Examines one file at a time without following a link in its last name, then hashes or reads it
 * only while it is still the file that was examined. inspect() splits the path, opens the folder
 * through openFolder() and records the file's stamp in status. digest() and readAll() take no
 * path: they use the folder, name and status left by the last inspect(), which must have returned
 * Regular. Both compare the opened file's stamp with status before they use its content. The POSIX
 * and Windows halves follow the same steps.
 */
#include "verify/localfile.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "verify/widepath.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

bool LocalFile::openFolder(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    // The slash stays with the folder: "a/b/c.txt" gives "a/b/" and "c.txt", and "/c.txt" gives
    // "/", which keeps the root apart from the empty part of a bare "c.txt".
    const std::string_view folderPart =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // The list is sorted, so files of one folder come together: their folder
    // is opened once.
    if (folderKnown && folderPart == folderPath)
        return folder.isOpen();
    folderPath = std::string(folderPart);
    // Set before the open, so a failure is remembered too: the next file of the same folder
    // returns false without another try, and inspect() reports the same folderFailure again.
    folderKnown = true;
    if (folder.open(folderPath, FolderHandle::Mode::OpenExisting))
        return true;
    switch (folder.failure()) {
    case FolderHandle::Failure::Link:
        folderFailure = Kind::Link;
        break;
    // A file standing where a folder is expected means nothing can exist below it, so the listed
    // file counts as missing.
    case FolderHandle::Failure::Missing:
    case FolderHandle::Failure::NotAFolder:
        folderFailure = Kind::Missing;
        break;
    case FolderHandle::Failure::None:
    case FolderHandle::Failure::SystemError:
        folderFailure = Kind::Unknown;
        break;
    }
    return false;
}

#ifndef _WIN32

namespace {

// The change time shows a write even when the modification time was set back afterwards; device
// and inode show another file put under the same name.
FileStamp stampOf(const struct stat &info)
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

} // namespace

LocalFile::Kind LocalFile::inspect(std::string_view path)
{
    error.clear();
    if (!openFolder(path)) {
        error = folder.errorString();
        return folderFailure;
    }
    // The name is empty when the path ends in a slash, as in "a/b/"; none of these names can be a
    // regular file.
    if (name.empty() || name == "." || name == "..")
        return Kind::NotRegular;
    struct stat info;
    // Without AT_SYMLINK_NOFOLLOW the call would describe the link's target, and the Link case
    // below could not occur.
    if (::fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Kind::Missing;
        error = std::generic_category().message(errno);
        return Kind::Unknown;
    }
    if (S_ISLNK(info.st_mode))
        return Kind::Link;
    if (!S_ISREG(info.st_mode))
        return Kind::NotRegular;
    // Written only for Regular. After any other result status still holds the stamp of an earlier
    // file.
    status = stampOf(info);
    return Kind::Regular;
}

FileDigestResult LocalFile::digest(const std::function<bool()> &stopRequested)
{
    FileDigestResult unreadable;
    unreadable.outcome = DigestOutcome::Unreadable;
    if (!folder.isOpen())
        return unreadable;
    // O_NONBLOCK: should a FIFO have taken the file's place since inspect(),
    // open() returns at once instead of waiting for a writer.
    const int fd = ::openat(folder.descriptor(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return unreadable;
    }
    struct stat before;
    // The check is made on the open descriptor, not the name, so whatever is put under that name
    // later cannot change which file is hashed.
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || stampOf(before) != status) {
        ::close(fd);
        return unreadable;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // The descriptor stays open across this call, because the second stamp below is taken from it.
    FileDigestResult result = openFileDigest(fd, stopRequested);
    struct stat after;
    // A write during hashing would give a digest of mixed content, so a complete digest counts
    // only if the stamp is unchanged. Other outcomes pass through as they are.
    if (result.outcome == DigestOutcome::Complete &&
        (::fstat(fd, &after) != 0 || stampOf(after) != status))
        result.outcome = DigestOutcome::Unreadable;
    ::close(fd);
    return result;
}

// The limit is checked against the size from inspect() before anything is allocated. On every
// failure content is left empty, never partly filled.
bool LocalFile::readAll(std::string *content, std::size_t limit)
{
    content->clear();
    if (!folder.isOpen() || status.size < 0 || std::uint64_t(status.size) > limit)
        return false;
    const int fd = ::openat(folder.descriptor(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && stampOf(info) == status;
    if (ok) {
        // One byte more than expected shows a file that grew meanwhile.
        content->resize(std::size_t(status.size) + 1);
        // For a file of 10 bytes the buffer holds 11: reads that add up to 10 and then return 0
        // succeed, while an 11th byte makes done differ from the size and the read fails.
        std::size_t done = 0;
        while (done < content->size()) {
            const ssize_t got = ::read(fd, &(*content)[done], content->size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero is the end of the file and may still be a success; a negative count is a read
            // error.
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            done += std::size_t(got);
        }
        ok = ok && done == std::size_t(status.size);
        content->resize(done);
    }
    ::close(fd);
    if (!ok)
        content->clear();
    return ok;
}

#else // _WIN32

namespace {

std::int64_t fileTimeValue(const FILETIME &time)
{
    return (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool stampOf(HANDLE handle, FileStamp *stamp)
{
    BY_HANDLE_FILE_INFORMATION information;
    // Needed for ChangeTime, which BY_HANDLE_FILE_INFORMATION does not carry.
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &information) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    stamp->size = (std::int64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    // Both seconds fields hold whole FILETIME counts of 100 ns here, so the nanosecond fields stay
    // zero. These stamps are fit for comparing with each other, not for reading as seconds.
    stamp->modifiedSeconds = fileTimeValue(information.ftLastWriteTime);
    stamp->modifiedNanoseconds = 0;
    stamp->changedSeconds = basic.ChangeTime.QuadPart;
    stamp->changedNanoseconds = 0;
    stamp->device = information.dwVolumeSerialNumber;
    stamp->inode = (std::uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// Opens without following a reparse point; only a file on disk is kept.
HANDLE openWithoutLink(const std::wstring &path, DWORD access)
{
    // All three sharing modes are granted, so other programs may write, rename or delete the file
    // while it is open; comparing stamps is what reveals a change.
    HANDLE handle = CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

LocalFile::Kind LocalFile::inspect(std::string_view path)
{
    error.clear();
    if (!openFolder(path)) {
        error = folder.errorString();
        return folderFailure;
    }
    if (name.empty() || name == "." || name == "..")
        return Kind::NotRegular;
    const std::wstring full = folder.nativePath() + L'\\' + wideFromNarrow(name);
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return Kind::Missing;
        error = std::system_category().message(int(code));
        return Kind::Unknown;
    }
    // Tested before the directory bit, since a link to a folder carries both attributes and must
    // be reported as Link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Kind::Link;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return Kind::NotRegular;
    // Attribute access is enough for a stamp and works even while another program holds the file
    // without sharing it. Opening it for reading in digest() can still fail then.
    HANDLE handle = openWithoutLink(full, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        error = std::system_category().message(int(GetLastError()));
        return Kind::Unknown;
    }
    const bool known = stampOf(handle, &status);
    CloseHandle(handle);
    return known ? Kind::Regular : Kind::Unknown;
}

FileDigestResult LocalFile::digest(const std::function<bool()> &stopRequested)
{
    FileDigestResult unreadable;
    unreadable.outcome = DigestOutcome::Unreadable;
    if (!folder.isOpen())
        return unreadable;
    const std::wstring full = folder.nativePath() + L'\\' + wideFromNarrow(name);
    HANDLE handle = openWithoutLink(full, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        error = std::system_category().message(int(GetLastError()));
        return unreadable;
    }
    FileStamp before;
    // The file is opened by its path again, so only an equal stamp shows that it is the one
    // inspect() saw.
    if (!stampOf(handle, &before) || before != status) {
        CloseHandle(handle);
        return unreadable;
    }
    FileDigestResult result = openFileDigest(handle, stopRequested);
    FileStamp after;
    // The handle is still open here, so the second stamp belongs to the very file that was hashed.
    if (result.outcome == DigestOutcome::Complete && (!stampOf(handle, &after) || after != status))
        result.outcome = DigestOutcome::Unreadable;
    CloseHandle(handle);
    return result;
}

bool LocalFile::readAll(std::string *content, std::size_t limit)
{
    content->clear();
    if (!folder.isOpen() || status.size < 0 || std::uint64_t(status.size) > limit)
        return false;
    const std::wstring full = folder.nativePath() + L'\\' + wideFromNarrow(name);
    HANDLE handle = openWithoutLink(full, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FileStamp now;
    bool ok = stampOf(handle, &now) && now == status;
    if (ok) {
        // One byte of room beyond the expected size lets a file that has grown fail the size check
        // below.
        content->resize(std::size_t(status.size) + 1);
        std::size_t done = 0;
        while (done < content->size()) {
            DWORD got = 0;
            if (!ReadFile(handle, &(*content)[done], DWORD(content->size() - done), &got,
                          nullptr)) {
                ok = false;
                break;
            }
            // A successful ReadFile() of zero bytes is the end of the file; a shorter file than
            // expected then fails on done.
            if (got == 0)
                break;
            done += got;
        }
        ok = ok && done == std::size_t(status.size);
        content->resize(done);
    }
    CloseHandle(handle);
    if (!ok)
        content->clear();
    return ok;
}

#endif
