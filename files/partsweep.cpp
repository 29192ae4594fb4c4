/*
 * Collects folders and the files in them to spare, then deletes leftover temporary files and notes
 * in one pass. lookIn(), listed() and keepPartsOf() fill the map under normalised folder keys, so
 * different spellings of one folder share an entry; sweep() reads it and changes only the disk.
 * What is to be spared has to be registered before sweep() runs.
 */
#include "files/partsweep.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "files/folderhandle.h"
#include "files/replacementfile.h"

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
        // Empty levels and "." add nothing: "a\.//b" splits into a, ".", empty and b and gives
        // "a/b/".
        if (!level.empty() && level != ".")
            key.append(level).append(1, '/');
        start = end + 1;
    }
    return key;
}

} // namespace

void PartSweep::lookIn(std::string_view folder)
{
    // operator[] adds the folder with no keys, or leaves the keys it already has.
    folders[folderKey(folder)];
}

std::pair<std::string, std::string_view> PartSweep::split(std::string_view target)
{
    const std::size_t slash = target.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string(), target};
    return {folderKey(target.substr(0, slash)), target.substr(slash + 1)};
}

std::uint64_t PartSweep::nameKey(std::string_view name)
{
    return ownerKey(ReplacementFile::temporaryNameFor(name));
}

// Needs a name that isTemporaryName() accepts, since the digits are cut out by position: 9 + 16 +
// 5 characters make 30, and 30 - 21 = 9 is where they start. An old name yields its target by
// dropping the suffix, and that target is hashed anew, so both schemes lead to one key.
std::uint64_t PartSweep::ownerKey(std::string_view temporaryName)
{
    for (const std::string_view suffix :
         {ReplacementFile::legacySuffix, ReplacementFile::legacyNoteSuffix}) {
        if (temporaryName.size() > suffix.size() &&
            temporaryName.substr(temporaryName.size() - suffix.size()) == suffix)
            return nameKey(temporaryName.substr(0, temporaryName.size() - suffix.size()));
    }
    // ".corvan2-" + 16 hexadecimal digits + ".part" or ".note".
    const std::string_view digits = temporaryName.substr(temporaryName.size() - 21, 16);
    std::uint64_t key = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), key, 16);
    return key;
}

void PartSweep::listed(std::string_view target)
{
    auto [folder, name] = split(target);
    // Runs before folder is moved from below.
    if (ReplacementFile::isTemporaryName(name))
        listedLookalikes.insert(folder + std::string(name));
    folders[std::move(folder)];
}

void PartSweep::keepPartsOf(std::string_view target)
{
    auto [folder, name] = split(target);
    // The part and its note, and the old names that the download takes over
    // (ReplacementFile::open), all carry this key.
    folders[std::move(folder)].push_back(nameKey(name));
}

int PartSweep::sweep() const
{
    int removed = 0;
    for (const auto &[path, keptKeys] : folders) {
        FolderHandle folder;
        if (!folder.open(path, FolderHandle::Mode::OpenExisting))
            continue;
        // A sorted copy, as sweep() is const and binary_search() needs order.
        std::vector<std::uint64_t> kept = keptKeys;
        std::sort(kept.begin(), kept.end());
        for (const std::string &name : folder.regularFileNames())
            if (ReplacementFile::isTemporaryName(name) &&
                !std::binary_search(kept.begin(), kept.end(), ownerKey(name)) &&
                listedLookalikes.count(path + name) == 0 && folder.remove(name))
                ++removed;
    }
    return removed;
}
