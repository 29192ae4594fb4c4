#pragma once

#include <string>
#include <string_view>

/// A folder of the installation, opened level by level from the current
/// directory without ever following a symbolic link or junction. Writes made
/// relative to it therefore stay inside the installation, even when someone
/// swaps a folder for a link while the patcher runs.
///
/// Paths are relative, "/" or "\" between levels, in the file system's narrow
/// encoding; "" names the current directory.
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

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    bool open(std::string_view relativeFolder, Mode mode);
    bool isOpen() const;
    void close();

    Failure failure() const { return lastFailure; }
    // The system's text for the failure, e.g. "Permission denied".
    const std::string &errorString() const { return error; }

#ifdef _WIN32
    // The folder's path, for the Win32 calls made relative to it.
    const std::wstring &nativePath() const
    {
        return path;
    }
#else
    int descriptor() const
    {
        return fd;
    }
#endif

private:
    bool fail(Failure failure, const std::string &text);

#ifdef _WIN32
    std::wstring path;
    bool opened = false;
#else
    int fd = -1;
#endif
    Failure lastFailure = Failure::None;
    std::string error;
};
