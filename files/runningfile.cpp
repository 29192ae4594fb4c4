/*
 * Each operation splits its path into folder and bare name, opens the folder as an existing one
 * and works through that handle. The set-aside name holds this process's id, so putBack() and
 * restore() find only what setAside() or keepAside() left in the same process, while
 * removeSetAside() takes files of whatever id. mustSetAside() chooses between renaming the old
 * file away and leaving it in place. The methods that report success as a bool clear the shared
 * error text first; putBack() and removeSetAside() leave it alone.
 */
#include "files/runningfile.h"

#include <cstdint>

#include "files/folderhandle.h"
#include "files/nativefile.h"

namespace {

constexpr std::string_view setAsideMark = ".old-";

// Cuts after the last slash of either kind: "bin/patcher" gives "bin/" and "patcher", a bare
// "patcher" an empty folder. Both parts are views into path, which must outlive them.
std::pair<std::string_view, std::string_view> splitFolder(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string_view(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

} // namespace

std::string RunningFile::setAsideName(std::string_view name)
{
    return std::string(name) + std::string(setAsideMark) + std::to_string(processId());
}

bool RunningFile::isSetAsideName(std::string_view name, std::string_view of)
{
    // For "patcher" the prefix is 7 + 5 = 12 characters. At least one digit must follow, so
    // "patcher.old-" fails, as does "patcher.old-12a".
    const std::size_t prefix = of.size() + setAsideMark.size();
    if (name.size() <= prefix || name.substr(0, of.size()) != of ||
        name.substr(of.size(), setAsideMark.size()) != setAsideMark)
        return false;
    for (const char c : name.substr(prefix))
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool RunningFile::replace(std::string_view target, std::string_view newVersion)
{
    error.clear();
    const auto [folderPath, name] = splitFolder(target);
    const auto [newFolderPath, newName] = splitFolder(newVersion);
    // Compared as text, so one folder spelled in two ways is refused. The renames below use bare
    // names within a single folder handle.
    if (folderPath != newFolderPath || name.empty() || newName.empty()) {
        error = "The new version must lie beside the file it replaces";
        return false;
    }
    FolderHandle folder;
    if (!folder.open(folderPath, FolderHandle::Mode::OpenExisting)) {
        error = folder.errorString();
        return false;
    }
    const std::string targetName(name);
    const std::string aside = setAsideName(name);
    // A target that does not exist yet has nothing to set aside; trying to would make a first
    // installation fail.
    const bool setAside =
        mustSetAside() && folder.entry(targetName).type != FolderHandle::Entry::Type::Missing;
    if (setAside && !folder.rename(targetName, aside)) {
        error = folder.errorString();
        return false;
    }
    if (folder.rename(std::string(newName), targetName))
        return true;
    // Copied before the folder is used again, so the text tells why the move failed, not how the
    // way back went.
    error = folder.errorString();
    if (setAside)
        folder.rename(aside, targetName);
    return false;
}

bool RunningFile::setAside(std::string_view target)
{
    error.clear();
    const auto [folderPath, name] = splitFolder(target);
    if (!mustSetAside() || name.empty())
        return true;
    FolderHandle folder;
    if (!folder.open(folderPath, FolderHandle::Mode::OpenExisting)) {
        error = folder.errorString();
        return false;
    }
    const std::string targetName(name);
    if (folder.entry(targetName).type == FolderHandle::Entry::Type::Missing)
        return true;
    if (folder.rename(targetName, setAsideName(name)))
        return true;
    error = folder.errorString();
    return false;
}

// Goes by what lies in the folder, not by remembered state, so it may be called when nothing was
// set aside. An existing target is never overwritten; where mustSetAside() holds, the old file
// then stays for removeSetAside().
void RunningFile::putBack(std::string_view target)
{
    const auto [folderPath, name] = splitFolder(target);
    if (name.empty())
        return;
    FolderHandle folder;
    const std::string targetName(name);
    const std::string aside = setAsideName(name);
    if (!folder.open(folderPath, FolderHandle::Mode::OpenExisting) ||
        folder.entry(aside).type == FolderHandle::Entry::Type::Missing)
        return;
    if (folder.entry(targetName).type == FolderHandle::Entry::Type::Missing)
        folder.rename(aside, targetName);
    else if (!mustSetAside())
        folder.remove(aside); // keepAside()'s copy, no longer needed
}

bool RunningFile::keepAside(std::string_view target)
{
    if (mustSetAside())
        return setAside(target);
    error.clear();
    const auto [folderPath, name] = splitFolder(target);
    FolderHandle folder;
    if (name.empty() || !folder.open(folderPath, FolderHandle::Mode::OpenExisting)) {
        error = name.empty() ? "No file named" : folder.errorString();
        return false;
    }
    const std::string targetName(name);
    const std::string aside = setAsideName(name);
    const FolderHandle::Entry entry = folder.entry(targetName);
    // Nothing to keep counts as success, but a later restore() then finds no set-aside file and
    // fails.
    if (entry.type == FolderHandle::Entry::Type::Missing)
        return true;
    NativeFile from;
    NativeFile to;
    folder.remove(aside); // an earlier try's
    if (!folder.openFile(targetName, FolderHandle::Access::Read, &from)) {
        error = from.errorString();
        return false;
    }
    if (!folder.openFile(aside, FolderHandle::Access::CreateNew, &to)) {
        error = to.errorString();
        return false;
    }
    std::string block(1 << 16, '\0');
    for (;;) {
        const std::int64_t got = from.read(&block[0], block.size());
        if (got == 0)
            break;
        // A partial copy must not stay, or restore() would put it in place as the old version.
        if (got < 0 || !to.writeAll(block.data(), std::size_t(got))) {
            error = got < 0 ? from.errorString() : to.errorString();
            to.close();
            folder.remove(aside);
            return false;
        }
    }
    // The copy is a new file; without the old permission bits a restored program might not be
    // executable.
    to.setPermissions(entry.permissions);
    if (!to.close()) {
        error = to.errorString();
        folder.remove(aside);
        return false;
    }
    return true;
}

bool RunningFile::restore(std::string_view target)
{
    error.clear();
    const auto [folderPath, name] = splitFolder(target);
    FolderHandle folder;
    if (name.empty() || !folder.open(folderPath, FolderHandle::Mode::OpenExisting)) {
        error = name.empty() ? "No file named" : folder.errorString();
        return false;
    }
    // A single rename over the new version. It uses up the set-aside file, so a second call fails.
    if (folder.rename(setAsideName(name), std::string(name)))
        return true;
    error = folder.errorString();
    return false;
}

// This process's own set-aside file matches too, so calling this early takes away what restore()
// needs. Files that cannot be removed are not counted.
int RunningFile::removeSetAside(std::string_view target)
{
    const auto [folderPath, name] = splitFolder(target);
    FolderHandle folder;
    if (!folder.open(folderPath, FolderHandle::Mode::OpenExisting))
        return 0;
    int removed = 0;
    for (const std::string &found : folder.regularFileNames())
        if (isSetAsideName(found, name) && folder.remove(found))
            ++removed;
    return removed;
}
