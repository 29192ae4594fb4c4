/*
 * Builds the texts of the patch lists and puts files in place by way of temporary ones. write()
 * first stores all its texts under temporary names through writeTemporary() and only then renames
 * them one after the other, while replaceFile() does both steps for a single file. The text
 * functions are static and depend only on their arguments, so a caller can get the same bytes that
 * write() stores, for example to sign them.
 */
#include "tools/listwriter.h"

#include <algorithm>
#include <random>
#include <utility>

#include "tools/exclusionfilter.h"
#include "tools/newfile.h"
#include "tools/pathtext.h"
#include "verify/listsignature.h"
#include "verify/urlpath.h"

namespace {

// A fresh name for a temporary file, as mkstemp would pick one.
std::string randomSuffix(std::mt19937_64 &random)
{
    // The array also holds the closing zero byte, hence the "- 1" below: 62 letters and digits,
    // which gives 62^6, about 57 billion, suffixes.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, '\0');
    for (char &letter : suffix)
        letter = letters[random() % (sizeof letters - 1)];
    return suffix;
}

// For cleaning up after a failure that is already being reported; a second error must not replace
// the first.
void removeQuietly(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(path), ignored);
}

} // namespace

ListWriter::ListWriter(std::filesystem::path directory)
    : directory(std::move(directory))
{}

std::string ListWriter::patchListText(std::vector<ListedFile> files)
{
    // Paths are converted before sorting, because the order has to hold for the text as listed,
    // not for the local names. files is a copy, so the caller's paths stay unconverted.
    for (ListedFile &file : files)
        file.path = listedPathFor(file.path);
    // std::string compares chars as unsigned bytes, so bytes above 127 sort after ASCII on every
    // platform.
    std::sort(files.begin(), files.end(),
              [](const ListedFile &a, const ListedFile &b) { return a.path < b.path; });
    std::string text;
    for (const ListedFile &file : files)
        text += file.path + ' ' + file.digest + '\n';
    return text;
}

std::string ListWriter::folderListText(std::vector<std::string> folders)
{
    for (std::string &folder : folders)
        folder = listedPathFor(folder);
    // A parent is a prefix of its children, and a prefix sorts first.
    std::sort(folders.begin(), folders.end());
    std::string text;
    for (const std::string &folder : folders)
        text += folder + '\n';
    return text;
}

bool ListWriter::writeTemporary(const std::filesystem::path &directory, const std::string &text,
                                std::string *temporaryPath, std::string *error)
{
    std::mt19937_64 random(std::random_device{}());
    // A name already taken just costs one attempt. Other failures end the loop at once, since a
    // new name would not cure them.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path =
            directory / (std::string(ExclusionFilter::temporaryPrefix()) + randomSuffix(random));
        switch (createNewFile(path, text, false, error)) {
        case NewFileResult::Created:
            *temporaryPath = pathText(path);
            return true;
        case NewFileResult::Exists:
            continue;
        case NewFileResult::Failed:
            return false;
        }
    }
    *error = "cannot create a temporary file in " + pathText(directory) + ": no free name";
    return false;
}

bool ListWriter::replaceFile(const std::filesystem::path &directory, const std::string &name,
                             const std::string &text, std::string *error)
{
    const std::filesystem::path target = directory / name;
    std::string temporary;
    // The temporary file goes into the target's own folder, not into directory, because name may
    // have a folder part. Both names then lie side by side for the rename.
    if (!writeTemporary(target.parent_path(), text, &temporary, error))
        return false;
    std::string reason;
    if (!moveOver(std::filesystem::u8path(temporary), target, &reason)) {
        *error = "cannot replace " + pathText(target) + ": " + reason;
        removeQuietly(temporary);
        return false;
    }
    return true;
}

bool ListWriter::write(const std::vector<ListedFile> &files,
                       const std::vector<std::string> &folders, std::string *error,
                       const std::string *signatureText) const
{
    // The order of this list is the order of the renames below.
    std::vector<std::pair<std::string, std::string>> lists = {
        {"folders.txt", folderListText(folders)},
        {"patchlist.txt", patchListText(files)},
    };
    if (signatureText)
        lists.push_back({ListSignature::fileName, *signatureText});
    // An empty entry means that there is no temporary file to remove, either not yet made or
    // already renamed.
    std::vector<std::string> temporary(lists.size());
    const auto removeTemporaries = [&temporary] {
        for (const std::string &path : temporary) {
            if (!path.empty())
                removeQuietly(path);
        }
    };

    // All texts are on the disk before the first rename, so a full disk, for instance, is noticed
    // while the old lists are still untouched.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!writeTemporary(directory, lists[i].second, &temporary[i], error)) {
            removeTemporaries();
            return false;
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::filesystem::path target = directory / lists[i].first;
        std::string reason;
        if (!moveOver(std::filesystem::u8path(temporary[i]), target, &reason)) {
            *error = "cannot replace " + pathText(target) + ": " + reason;
            // If patchlist.txt fails at i = 1, the message ends in "(folders.txt was already
            // replaced)"; at i = 0 nothing is added.
            for (std::size_t done = 0; done < i; ++done)
                *error += " (" + lists[done].first + " was already replaced)";
            removeTemporaries();
            return false;
        }
        // The file now bears its final name; clearing the entry keeps a later cleanup from trying
        // to remove the old one.
        temporary[i].clear();
    }
    // The renames themselves reach the disk with the folder's entry.
    syncFolder(directory);
    return true;
}
