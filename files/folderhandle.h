#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/filestamp.h"
#include "files/nativefile.h"

/// A folder of the installation, opened level by level from the current
/// directory without ever following a symbolic link or junction. Writes made
/// relative to it therefore stay inside the installation, even when someone
/// swaps a folder for a link while the patcher runs.
///
/// Paths are relative, "/" or "\" between levels, in the file system's narrow
/// encoding; "" names the current directory. The entry operations take one
/// name of the open folder, and none of them follows a link.
class FolderHandle
{
public:
    enum class Mode {
        OpenExisting,  // every level must exist
        CreateMissing, // missing levels are made
    };
    enum class Failure {
        None,
        Link,        // a level is a link: refused
        NotAFolder,  // a level exists but is no folder
        Missing,     // a level is missing (OpenExisting)
        SystemError, // anything else; errorString() has the system's text
    };

    struct Entry
    {
        enum class Type {
            Missing,
            Regular,
            Folder,
            Link,    // a symbolic link or any other reparse point
            Other,   // a FIFO, device or socket
            Unknown, // its status could not be read; errorString() says why
        };
        Type type = Type::Missing;
        FileStamp stamp;          // of a Regular entry
        unsigned permissions = 0; // POSIX permission bits of a Regular entry
    };
    enum class Access {
        Read,      // an existing regular file, others may read and write it too
        ReadWrite, // an existing regular file, for this object alone
        CreateNew, // a new file, which must not exist yet
    };

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    bool open(std::string_view relativeFolder, Mode mode);
    bool isOpen() const;
    void close();
    // Another handle on the same open folder, without a walk or a system
    // call: the levels stay open until the last handle on them is closed.
    // Each handle has its own failure state, so two threads may use two
    // handles on one folder.
    FolderHandle share() const;

    Failure failure() const { return lastFailure; }
    // The system's text for the failure, e.g. "Permission denied".
    const std::string &errorString() const { return error; }
    // The system's code for the last failed call (errno, GetLastError()),
    // 0 when the failure was none of the system's.
    unsigned long systemError() const { return lastSystemError; }

    Entry entry(const std::string &name);
    // Opens a regular file only: a link, folder, FIFO or device fails
    // (file->errorString() says why). stamp, when given, gets the file's.
    bool openFile(const std::string &name, Access access, NativeFile *file,
                  FileStamp *stamp = nullptr);
    // Moves from over to, replacing the name itself: a file there is
    // swapped out, never written through. False when to is a folder.
    bool rename(const std::string &from, const std::string &to);
    // Removes a file or link (never what a link points to).
    bool remove(const std::string &name);
    // The same, and true as well when nothing was there to remove.
    bool removeIfPresent(const std::string &name);
    // The names of the folder's regular files (no links, no folders).
    std::vector<std::string> regularFileNames();

private:
    bool fail(Failure failure, const std::string &text);
    bool failWithSystemError();
    bool openCurrentFolder();
    // Goes one level down into name, made first when missing and mode says so.
    bool enter(const std::string &name, Mode mode);
    static void closeLevels(const std::vector<std::intptr_t> &levels);
    // Whether a failed call's code says that the name was not there.
    static bool isMissingError(unsigned long systemError);

    // POSIX: the folder's descriptor. Windows: a handle on each level, held
    // without delete sharing so that no level can be renamed or replaced
    // while open.
    std::vector<std::intptr_t> levels;
    // Closes the levels once no handle shares them; none while open() walks.
    struct OpenLevels;
    std::shared_ptr<const OpenLevels> owner;
    std::wstring path; // Windows: the folder's full path, long-path form
    bool opened = false;
    Failure lastFailure = Failure::None;
    std::string error;
    unsigned long lastSystemError = 0;
};
