/*
 * Writes the new contents of a file under a temporary name in the same folder and renames it over
 * the target at the end, so the target is never half written. open() checks the target, then
 * continues an earlier part or starts a new one; write(), setResumeNote(), readBack() and
 * restart() work only while open_ is set. commit(), discard() or keep() ends the work, and the
 * destructor discards what is still open. A part on disk is continued only together with its note,
 * a small file beside it. The POSIX and Windows halves below implement the same private and public
 * steps, and both rely on written matching the end of the part.
 */
#include "verify/replacementfile.h"

#include <cerrno>
#include <system_error>

#include "verify/sha256stream.h"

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

// A note is a validator such as an ETag; anything longer is not one.
constexpr std::size_t maxNoteSize = 1024;

constexpr std::string_view namePrefix = ".corvan2-";
constexpr std::string_view partEnding = ".part";
// Must stay as long as partEnding: isTemporaryName() tests the size with partEnding alone.
constexpr std::string_view noteEnding = ".note";
constexpr std::size_t hashDigits = 16;

// 64 bits of the name's SHA-256: two names of one folder meeting here is
// not a case worth a longer name.
std::string nameHash(std::string_view name)
{
    Sha256Stream hash;
    hash.add(name.data(), name.size());
    return hash.digestText().substr(0, hashDigits);
}

bool endsWith(std::string_view text, std::string_view end)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The folder keeps its separator, so folder + name gives the target back: "data/a.bin" becomes
// "data/" and "a.bin". Both views point into the target's text.
std::pair<std::string_view, std::string_view> splitFolder(std::string_view target)
{
    const std::size_t slash = target.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string_view(), target};
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

} // namespace

std::string ReplacementFile::temporaryNameFor(std::string_view name)
{
    return std::string(namePrefix) + nameHash(name) + std::string(partEnding);
}

std::string ReplacementFile::noteNameFor(std::string_view name)
{
    return std::string(namePrefix) + nameHash(name) + std::string(noteEnding);
}

// Only the file name is hashed, not the folder: "data/a.bin" and "maps/a.bin" get the same
// temporary name, each in its own folder.
std::string ReplacementFile::temporaryPathFor(std::string_view target)
{
    const auto [folder, name] = splitFolder(target);
    return std::string(folder) + temporaryNameFor(name);
}

std::string ReplacementFile::notePathFor(std::string_view target)
{
    const auto [folder, name] = splitFolder(target);
    return std::string(folder) + noteNameFor(name);
}

// Accepts both naming schemes. The result rests on the name alone, so a caller that deletes by it
// must check separately what kind of file it is.
bool ReplacementFile::isTemporaryName(std::string_view name)
{
    // The old names need a target's name in front.
    if (endsWith(name, legacySuffix))
        return name.size() > std::string_view(legacySuffix).size();
    if (endsWith(name, legacyNoteSuffix))
        return name.size() > std::string_view(legacyNoteSuffix).size();
    // A new name has exactly 9 + 16 + 5 = 30 characters. The size test also guarantees that the
    // prefix, the digits and the ending do not overlap.
    if (name.size() != namePrefix.size() + hashDigits + partEnding.size() ||
        name.substr(0, namePrefix.size()) != namePrefix ||
        !(endsWith(name, partEnding) || endsWith(name, noteEnding)))
        return false;
    // Uppercase digits are refused, since nameHash() produces only lowercase ones.
    for (const char c : name.substr(namePrefix.size(), hashDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// An object destroyed without commit() or keep() takes its part and note with it; whoever wants to
// resume later must call keep() first.
ReplacementFile::~ReplacementFile()
{
    if (open_)
        discard();
}

bool ReplacementFile::isOpen() const
{
    return open_;
}

std::string ReplacementFile::temporaryPath() const
{
    return folderPath + temporaryName;
}

// Returns false so that callers can record and return in one statement. It leaves open_ alone:
// after a failed write() the object is still open and its part still on disk.
bool ReplacementFile::fail(Failure failure, const std::string &text)
{
    lastFailure = failure;
    error = text;
    return false;
}

// Prepares the object for a new target and resets all results of the previous one. On success
// written is the number of bytes already in the part: 0 for a new one, more when reuse found a
// part with a note. The caller must then supply only the bytes after that point, or call
// restart().
bool ReplacementFile::open(std::string_view target, bool reuse)
{
    // A target still in progress is given up, and its part and note are deleted.
    if (open_)
        discard();
    lastFailure = Failure::None;
    error.clear();
    note.clear();
    written = 0;

    const std::size_t slash = target.find_last_of("/\\");
    folderPath =
        slash == std::string_view::npos ? std::string() : std::string(target.substr(0, slash + 1));
    name = std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
    // Opening a folder as a file fails as it would for open(): EISDIR.
    if (name.empty() || name == "." || name == "..")
        return fail(Failure::SystemError, std::generic_category().message(EISDIR));
    temporaryName = temporaryNameFor(name);
    noteName = noteNameFor(name);

    if (!folder.open(folderPath, FolderHandle::Mode::OpenExisting)) {
        if (folder.failure() == FolderHandle::Failure::Link)
            return fail(Failure::Link, "The path leads through a link");
        return fail(Failure::SystemError, folder.errorString());
    }
    // The target is checked first, so that a link or a folder in its place fails before any side
    // file is removed or created.
    if (!checkTarget() || !openTemporary(reuse))
        return false;
    open_ = true;
    return true;
}

#ifndef _WIN32

// Reads errno, so it must run before any other call that could change it.
bool ReplacementFile::failWithSystemError()
{
    return fail(Failure::SystemError, std::generic_category().message(errno));
}

// Looks at the target without following a link. A missing target is no failure: it only means that
// commit() has no permissions to carry over.
bool ReplacementFile::checkTarget()
{
    struct stat status;
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return failWithSystemError();
        targetExists = false;
        return true;
    }
    if (S_ISLNK(status.st_mode))
        return fail(Failure::Link, "The file is a link");
    if (S_ISDIR(status.st_mode))
        return fail(Failure::SystemError, std::generic_category().message(EISDIR));
    if (!S_ISREG(status.st_mode))
        return fail(Failure::NotRegular, "The file is no regular file");
    targetExists = true;
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644. commit() gives them
    // to the new file.
    targetMode = status.st_mode & 07777;
    return true;
}

// A part that an earlier version left under the old names is moved to the
// new ones, unless a part is there already: the newer one wins.
void ReplacementFile::takeOverLegacyPart()
{
    const int dir = folder.descriptor();
    const std::string legacyPart = name + legacySuffix;
    const std::string legacyNote = name + legacyNoteSuffix;
    struct stat status;
    // Anything under the new name, even a link, counts as a part being there and stops the move.
    if (::fstatat(dir, legacyPart.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) ||
        ::fstatat(dir, temporaryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return;
    // Note first: a part without its note is never continued.
    if (::fstatat(dir, legacyNote.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && ::renameat(dir, legacyNote.c_str(), dir, noteName.c_str()) == 0)
        ::renameat(dir, legacyPart.c_str(), dir, temporaryName.c_str());
}

// Leaves fd at the end of the part, ready for write(). With reuse, an existing part is continued
// only if it is a regular file with at least one byte and a note that is not empty; otherwise both
// side files are deleted and a new part is created.
bool ReplacementFile::openTemporary(bool reuse)
{
    const int dir = folder.descriptor();
    if (reuse) {
        takeOverLegacyPart();
        // O_NOFOLLOW refuses a link under our name. O_NONBLOCK keeps the open from waiting on a
        // special file such as a pipe; it is cleared once fstat shows a regular file.
        fd = ::openat(dir, temporaryName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat status;
        if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Gives the size and also moves to the end, so the next write() appends. A failure
            // gives -1, which the test below treats like an empty part.
            written = ::lseek(fd, 0, SEEK_END);
            const int noteFd =
                ::openat(dir, noteName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (noteFd >= 0) {
                char buffer[maxNoteSize];
                const ssize_t size = ::read(noteFd, buffer, sizeof buffer);
                // An empty note and a failed read both leave note empty, and the part is then not
                // continued.
                if (size > 0)
                    note.assign(buffer, std::size_t(size));
                ::close(noteFd);
            }
            if (written > 0 && !note.empty())
                return true;
            // Undoes what was read from the rejected part, so that a new one starts with no bytes
            // and no note.
            written = 0;
            note.clear();
        }
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Whatever an earlier run left under these names goes first; unlinkat
    // removes a link itself, never what it points to.
    removeSideFiles();
    // O_EXCL makes this fail if the name still exists, for example because it could not be
    // removed, so an existing file is never written into.
    fd = ::openat(dir, temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd < 0)
        return failWithSystemError();
    return true;
}

void ReplacementFile::removeSideFiles()
{
    ::unlinkat(folder.descriptor(), temporaryName.c_str(), 0);
    ::unlinkat(folder.descriptor(), noteName.c_str(), 0);
}

// Resetting fd makes a second call harmless, and keeps a reused descriptor number from being
// closed by mistake.
void ReplacementFile::closeTemporary()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Stores the text beside the part for a later open() with reuse. A false result leaves lastFailure
// and error as they were. The member note is not updated either: it holds what open() found on
// disk.
bool ReplacementFile::setResumeNote(const std::string &text)
{
    if (!open_ || text.size() > maxNoteSize)
        return false;
    const int dir = folder.descriptor();
    ::unlinkat(dir, noteName.c_str(), 0);
    // The old note was unlinked just before, so O_EXCL creates a new file instead of writing
    // through a link or into a hard-linked file.
    const int noteFd =
        ::openat(dir, noteName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (noteFd < 0)
        return false;
    const bool ok = ::write(noteFd, text.data(), text.size()) == ssize_t(text.size());
    ::close(noteFd);
    return ok;
}

// Appends at the current end. One system call may take only part of the data: if 4096 of 10000
// bytes are taken, data moves on by 4096 and 5904 remain. After a failure written still counts the
// bytes that were accepted.
bool ReplacementFile::write(const char *data, std::size_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return failWithSystemError();
        }
        data += done;
        size -= std::size_t(done);
        written += done;
    }
    return true;
}

// Passes the first written bytes to the sink in blocks of up to 64 KiB, for example to hash a
// continued part. When the sink returns false the reading stops with false, but fail() is not
// called, so lastFailure does not tell of it.
bool ReplacementFile::readBack(const std::function<bool(const char *, std::size_t)> &sink)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    char block[64 * 1024];
    for (std::int64_t at = 0; at < written;) {
        // pread leaves the file position alone, so write() still appends afterwards.
        const ssize_t got = ::pread(fd, block, sizeof block, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        // Reaching the end before written bytes were read means that the file was shortened
        // meanwhile; going on would loop forever.
        if (got <= 0)
            return got < 0 ? failWithSystemError()
                           : fail(Failure::SystemError, "The file is shorter than written");
        if (!sink(block, std::size_t(got)))
            return false;
        at += got;
    }
    return true;
}

// Empties the part but keeps it open, for when the bytes so far cannot be continued. The note goes
// too, as it described those bytes.
bool ReplacementFile::restart()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // ftruncate does not move the position; without lseek the next write would leave a gap of zero
    // bytes at the front.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return failWithSystemError();
    ::unlinkat(folder.descriptor(), noteName.c_str(), 0);
    note.clear();
    written = 0;
    return true;
}

// Puts the finished part in the target's place. Success or failure after the first check, the
// object is closed afterwards; on failure the part and its note are deleted and the old target
// stays as it was.
bool ReplacementFile::commit()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // Needs the open descriptor, so it comes before close(). A failure here does not stop the
    // commit.
    if (targetExists)
        ::fchmod(fd, targetMode);
    // close() can report a write that failed late (NFS, quotas).
    const int closed = ::close(fd);
    // Cleared even when close() failed, so that discard() does not close the number again.
    fd = -1;
    if (closed != 0) {
        failWithSystemError();
        discard();
        return false;
    }
    // rename replaces the name itself: a link or a hard-linked file there is
    // swapped out, never written through.
    if (::renameat(folder.descriptor(), temporaryName.c_str(), folder.descriptor(), name.c_str()) !=
        0) {
        // Before discard(), whose own system calls may overwrite errno.
        failWithSystemError();
        discard();
        return false;
    }
    ::unlinkat(folder.descriptor(), noteName.c_str(), 0);
    // From here on the destructor has nothing to discard.
    open_ = false;
    folder.close();
    return true;
}

// Also used by open() and commit() for cleaning up. The side files are removed relative to the
// folder, so the folder is closed last.
void ReplacementFile::discard()
{
    closeTemporary();
    if (folder.isOpen())
        removeSideFiles();
    open_ = false;
    folder.close();
}

// Leaves the part and its note on disk, where open() with reuse can find them.
void ReplacementFile::keep()
{
    closeTemporary();
    open_ = false;
    folder.close();
}

#else // _WIN32

bool ReplacementFile::failWithSystemError()
{
    return fail(Failure::SystemError, std::system_category().message(int(GetLastError())));
}

// GetFileAttributesW describes a link itself, not its target. Any reparse point counts as a link,
// junctions included. No permissions are remembered in this half.
bool ReplacementFile::checkTarget()
{
    const std::wstring target = folder.nativePath() + L'\\' + wideFromNarrow(name);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return failWithSystemError();
        targetExists = false;
        return true;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(Failure::Link, "The file is a link");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(Failure::SystemError, std::system_category().message(ERROR_DIRECTORY));
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return fail(Failure::NotRegular, "The file is no regular file");
    targetExists = true;
    return true;
}

// The Windows form of the move to the new names. It first checks that part and note are both plain
// files and that the new part's name is free.
void ReplacementFile::takeOverLegacyPart()
{
    const std::wstring base = folder.nativePath() + L'\\';
    const std::wstring legacyPart = base + wideFromNarrow(name + legacySuffix);
    const std::wstring legacyNote = base + wideFromNarrow(name + legacyNoteSuffix);
    const std::wstring temporary = base + wideFromNarrow(temporaryName);
    const DWORD part = GetFileAttributesW(legacyPart.c_str());
    const DWORD noteAttributes = GetFileAttributesW(legacyNote.c_str());
    const DWORD mask = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (part == INVALID_FILE_ATTRIBUTES || (part & mask) ||
        noteAttributes == INVALID_FILE_ATTRIBUTES || (noteAttributes & mask) ||
        GetFileAttributesW(temporary.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    // Without MOVEFILE_REPLACE_EXISTING the move fails if a note already has the new name; the old
    // part then stays where it is.
    if (MoveFileExW(legacyNote.c_str(), (base + wideFromNarrow(noteName)).c_str(), 0))
        MoveFileExW(legacyPart.c_str(), temporary.c_str(), 0);
}

bool ReplacementFile::openTemporary(bool reuse)
{
    const std::wstring temporary = folder.nativePath() + L'\\' + wideFromNarrow(temporaryName);
    const std::wstring noteFile = folder.nativePath() + L'\\' + wideFromNarrow(noteName);
    if (reuse) {
        takeOverLegacyPart();
        // Share mode 0 keeps others from opening the part while it is in use.
        // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of following it.
        handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER size{};
            LARGE_INTEGER end{};
            GetFileSizeEx(handle, &size);
            // Moves to the end so that write() appends to the bytes already there.
            SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_END);
            written = size.QuadPart;
            HANDLE noteHandle =
                CreateFileW(noteFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (noteHandle != INVALID_HANDLE_VALUE) {
                char buffer[maxNoteSize];
                DWORD size = 0;
                if (ReadFile(noteHandle, buffer, sizeof buffer, &size, nullptr) && size > 0)
                    note.assign(buffer, size);
                CloseHandle(noteHandle);
            }
            if (written > 0 && !note.empty())
                return true;
            written = 0;
            note.clear();
            // The handle shares nothing, so removeSideFiles() could not delete the part while it
            // is open.
            CloseHandle(handle);
        }
        // A closed handle is kept as nullptr, not INVALID_HANDLE_VALUE, because closeTemporary()
        // tests for nullptr.
        handle = nullptr;
    }
    removeSideFiles();
    // CREATE_NEW fails if the name still exists, so nothing already there is opened or
    // overwritten.
    handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        handle = nullptr;
        return failWithSystemError();
    }
    return true;
}

void ReplacementFile::removeSideFiles()
{
    // DeleteFileW removes a symbolic link itself, not its target.
    DeleteFileW((folder.nativePath() + L'\\' + wideFromNarrow(temporaryName)).c_str());
    DeleteFileW((folder.nativePath() + L'\\' + wideFromNarrow(noteName)).c_str());
}

void ReplacementFile::closeTemporary()
{
    if (handle)
        CloseHandle(handle);
    handle = nullptr;
}

bool ReplacementFile::setResumeNote(const std::string &text)
{
    if (!open_ || text.size() > maxNoteSize)
        return false;
    const std::wstring noteFile = folder.nativePath() + L'\\' + wideFromNarrow(noteName);
    DeleteFileW(noteFile.c_str());
    HANDLE noteHandle = CreateFileW(noteFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (noteHandle == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    // The cast loses nothing, as text holds at most maxNoteSize bytes here.
    const bool ok = WriteFile(noteHandle, text.data(), DWORD(text.size()), &done, nullptr) &&
                    done == text.size();
    CloseHandle(noteHandle);
    return ok;
}

bool ReplacementFile::write(const char *data, std::size_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    while (size > 0) {
        DWORD done = 0;
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : DWORD(size);
        if (!WriteFile(handle, data, chunk, &done, nullptr))
            return failWithSystemError();
        data += done;
        size -= done;
        written += done;
    }
    return true;
}

bool ReplacementFile::readBack(const std::function<bool(const char *, std::size_t)> &sink)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    char block[64 * 1024];
    for (std::int64_t at = 0; at < written;) {
        // The 64-bit position is split in two halves: 0x100010000 becomes OffsetHigh 1 and Offset
        // 0x10000. Unlike pread, ReadFile moves the file pointer even so; after a full pass it is
        // back at the end, where write() goes on.
        OVERLAPPED where{};
        where.Offset = DWORD(at & 0xffffffff);
        where.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        if (!ReadFile(handle, block, sizeof block, &got, &where))
            return failWithSystemError();
        if (got == 0)
            return fail(Failure::SystemError, "The file is shorter than written");
        if (!sink(block, got))
            return false;
        at += got;
    }
    return true;
}

bool ReplacementFile::restart()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // SetEndOfFile cuts at the current position, so the pointer must go to the beginning first.
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
        return failWithSystemError();
    DeleteFileW((folder.nativePath() + L'\\' + wideFromNarrow(noteName)).c_str());
    note.clear();
    written = 0;
    return true;
}

bool ReplacementFile::commit()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // The part is open without sharing, so it could not be renamed before its handle is closed.
    closeTemporary();
    const std::wstring temporary = folder.nativePath() + L'\\' + wideFromNarrow(temporaryName);
    const std::wstring target = folder.nativePath() + L'\\' + wideFromNarrow(name);
    // Replaces an existing target, and returns only once the move has reached the disk.
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Before discard(), whose calls may overwrite the last error.
        failWithSystemError();
        discard();
        return false;
    }
    DeleteFileW((folder.nativePath() + L'\\' + wideFromNarrow(noteName)).c_str());
    open_ = false;
    folder.close();
    return true;
}

void ReplacementFile::discard()
{
    closeTemporary();
    if (folder.isOpen())
        removeSideFiles();
    open_ = false;
    folder.close();
}

// The part stays on disk, and closing the handle lets a later open() get at it again.
void ReplacementFile::keep()
{
    closeTemporary();
    open_ = false;
    folder.close();
}

#endif
