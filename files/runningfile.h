#pragma once

#include <string>
#include <string_view>

/// Puts a new version in place of a file that may be running, such as the
/// patcher's own executable. Windows refuses to replace or remove a running
/// program but lets it be renamed (the loader opens it with delete sharing):
/// the old one is first renamed aside to NAME.old-<process id> in its folder,
/// then the new one moved in; when that move fails the old one is renamed
/// back. Elsewhere the rename over it is enough, as the running program keeps
/// its inode.
///
/// Paths are relative, in the file system's narrow encoding, and no folder on
/// the way may be a link (FolderHandle).
class RunningFile
{
public:
    // Moves the file newVersion over target; both must be in one folder.
    // False with errorString() when target was left as it was.
    bool replace(std::string_view target, std::string_view newVersion);
    // Removes what earlier replacements of target set aside (NAME.old-*
    // beside it); one still in use stays for a later start. The number
    // removed.
    int removeSetAside(std::string_view target);

    // replace() in two steps, for a new version that arrives by the ordinary
    // replacement of a download: setAside() makes room where Windows needs
    // it (elsewhere it does nothing), putBack() undoes it when the new
    // version did not arrive. False with errorString() when target stays.
    bool setAside(std::string_view target);
    void putBack(std::string_view target);

    // As setAside(), but the old version is kept under the set-aside name
    // on every system (elsewhere as a copy: the download's rename leaves
    // the running file no name), so that restore() can bring it back once
    // the new version has arrived and proved unusable. putBack() undoes it
    // when the new version did not arrive; removeSetAside() drops the old
    // version once the new one has proved itself.
    bool keepAside(std::string_view target);
    bool restore(std::string_view target);

    // The name replace() sets target's old version aside under.
    static std::string setAsideName(std::string_view name);
    static bool isSetAsideName(std::string_view name, std::string_view of);

    const std::string &errorString() const { return error; }

private:
    // Windows only: a running program cannot be replaced in place.
    static bool mustSetAside();
    static unsigned long processId();

    std::string error;
};
