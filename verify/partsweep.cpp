/*
 * Deletes leftover temporary files from the folders it was told of, except those it was told to
 * keep. lookIn() and listed() collect folders, listed() and keepPartsOf() collect kept paths, and
 * sweep() acts on what was collected before it. Both sets spell folders as folderKey() does, so
 * paths can be compared as plain text.
 */
#include "verify/partsweep.h"

#include <vector>

#include "verify/folderhandle.h"
#include "verify/replacementfile.h"

namespace {

// "a/b", "a/b/", "a\b" and "a/./b" name one folder, as FolderHandle takes
// them: one key each, ending in "/" ("" for the current directory).
std::string folderKey(std::string_view folder)
{
    std::string key;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = folder.size();
        const std::string_view level = folder.substr(start, end - start);
        if (!level.empty() && level != ".")
            key.append(level).append(1, '/');
        // For "a//./b" the levels are "a", "", "." and "b", giving "a/b/"; after the last level
        // start passes the size and the loop ends.
        start = end + 1;
    }
    return key;
}

} // namespace

void PartSweep::lookIn(std::string_view folder)
{
    folders.insert(folderKey(folder));
}

std::pair<std::string, std::string_view> PartSweep::split(std::string_view target)
{
    const std::size_t slash = target.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string(), target};
    return {folderKey(target.substr(0, slash)), target.substr(slash + 1)};
}

void PartSweep::listed(std::string_view target)
{
    const auto [folder, name] = split(target);
    folders.insert(folder);
    // Protects a listed file whose own name looks like a temporary one.
    kept.insert(folder + std::string(name));
}

void PartSweep::keepPartsOf(std::string_view target)
{
    // The folder is not added to the sweep here, only the names to spare.
    const auto [folder, name] = split(target);
    kept.insert(folder + ReplacementFile::temporaryNameFor(name));
    kept.insert(folder + ReplacementFile::noteNameFor(name));
    // Taken over by the download (ReplacementFile::open).
    kept.insert(folder + std::string(name) + ReplacementFile::legacySuffix);
    kept.insert(folder + std::string(name) + ReplacementFile::legacyNoteSuffix);
}

int PartSweep::sweep() const
{
    int removed = 0;
    for (const std::string &path : folders) {
        FolderHandle folder;
        if (!folder.open(path, FolderHandle::Mode::OpenExisting))
            continue;
        for (const std::string &name : folder.regularFileNames())
            if (ReplacementFile::isTemporaryName(name) && kept.count(path + name) == 0 &&
                folder.remove(name))
                ++removed;
    }
    return removed;
}
