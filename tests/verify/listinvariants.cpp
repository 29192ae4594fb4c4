/*
 * Checks the list readers by reading the same text again with plain stream code and comparing the
 * results. For a patch list the reference drops duplicates by local path, sorts by listed path and
 * is held against PatchList; PackedPatchList is then held against those entries, so its check
 * relies on the first one having passed. Folders are compared as one sequence in line order. The
 * folder check runs only when the patch list check found nothing, so one text reports at most one
 * problem.
 */
#include "listinvariants.h"

#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "verify/folderlist.h"
#include "verify/packedpatchlist.h"
#include "verify/patchlist.h"

namespace {

// Independent of verify/safepath: a path that could leave the directory.
bool leavesDirectory(const std::string &path)
{
    // Decoding %00 yields a NUL, at which a C string call would cut the path short.
    if (path.find('\0') != std::string::npos)
        return true;
    if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return true;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return true;
    std::string component;
    // The added "/" closes the last component, so "a/.." is caught too. Only a whole component
    // counts: "a..b" and "..." pass.
    for (const char c : path + '/') {
        if (c == '/' || c == '\\') {
            if (component == "..")
                return true;
            component.clear();
        } else {
            component += c;
        }
    }
    return false;
}

// The local reading of a listed path, done the obvious way: %XX decoded once,
// "\" as "/", empty and "." levels dropped (a leading and a trailing "/" kept).
std::string referenceLocalPath(const std::string &listed)
{
    std::string decoded;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // Both digits must be there, so "%4" at the end and "%zz" stay as written. The decoded
        // text is not scanned again: "%2541" gives "%41", not "A".
        if (listed[i] == '%' && i + 2 < listed.size() &&
            std::isxdigit((unsigned char)listed[i + 1]) &&
            std::isxdigit((unsigned char)listed[i + 2])) {
            decoded += char(std::stoi(listed.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += listed[i];
        }
    }
    // This follows the decoding, so that %5C separates levels as well.
    for (char &c : decoded)
        c = c == '\\' ? '/' : c;
    std::vector<std::string> levels;
    std::string level;
    bool folder = false;
    // The added "/" flushes the last level, and folder keeps the verdict on that one: "a/b/" ends
    // with an empty level and is a folder, "a/b" ends with "b" and is not.
    for (const char c : decoded + '/') {
        if (c != '/') {
            level += c;
            continue;
        }
        folder = level.empty() || level == ".";
        // Levels of ".." are kept, so the callers must still pass the result to leavesDirectory.
        if (!folder)
            levels.push_back(level);
        level.clear();
    }
    std::string local = !decoded.empty() && decoded[0] == '/' ? "/" : "";
    for (std::size_t i = 0; i < levels.size(); ++i)
        local += (i ? "/" : "") + levels[i];
    // With no levels left, "/" stays "/" instead of becoming "//", and "." gives an empty text,
    // which the callers skip.
    if (folder && !levels.empty())
        local += '/';
    return local;
}

// What the reader names a file by: a file name whose only dot is its last
// character loses it.
std::string referenceJoined(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    // find gives the first dot, so a match with the last position means it is the only one: "a."
    // becomes "a", while "a.b." stays.
    const bool losesDot = !fileName.empty() && fileName.find('.') == fileName.size() - 1;
    return losesDot ? path.substr(0, path.size() - 1) : path;
}

// The reading rules done the obvious way: getline and operator>> in the
// C locale, whose white space is exactly the list files' separators.
template <typename PerLine> void referenceRead(std::string_view text, PerLine perLine)
{
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // False from perLine ends the whole reading; it does not just skip the line.
        if (!perLine(fields))
            return;
    }
}

std::string checkPatchList(std::string_view text)
{
    // std::less<std::string>: unsigned bytes
    std::map<std::string, std::pair<std::string, std::string>> byLocalPath;
    referenceRead(text, [&](std::istringstream &fields) {
        std::string path;
        std::string digest;
        // A line with fewer than two fields, a blank one included, ends the list. Fields after the
        // second are ignored.
        if (!(fields >> path >> digest))
            return false;
        // The dot is dropped from the listed text before decoding, so "a%2E" keeps its dot and
        // becomes "a.".
        const std::string local = referenceLocalPath(referenceJoined(path));
        if (!local.empty() && !leavesDirectory(local))
            byLocalPath.emplace(local, std::make_pair(path, digest)); // the first line wins
        return true;
    });
    // The first map finds duplicates by local path, so "a//b" and "a/b" count as one; this one
    // puts the survivors in the order of their listed paths, which entries() must follow. Equal
    // listed paths have equal local paths, so none is lost here.
    std::map<std::string, std::string> expected;
    for (const auto &[local, line] : byLocalPath)
        expected.emplace(line.first, line.second);

    const PatchList list = PatchList::parse(text);
    const std::vector<PatchListEntry> &entries = list.entries();
    if (entries.size() != expected.size())
        return "patch list: " + std::to_string(entries.size()) + " entries, expected " +
               std::to_string(expected.size());
    // The sizes are equal by now, so want cannot run past the end in the loop.
    auto want = expected.begin();
    for (const PatchListEntry &entry : entries) {
        if (entry.path != want->first || entry.digest != want->second)
            return "patch list: got '" + entry.path + "' '" + entry.digest + "', expected '" +
                   want->first + "' '" + want->second + "'";
        ++want;

        const std::size_t slash = entry.path.rfind('/');
        const std::string directory =
            slash == std::string::npos ? std::string() : entry.path.substr(0, slash + 1);
        const std::string fileName = entry.path.substr(directory.size());
        if (entry.directoryPart() != directory)
            return "patch list: directory part of '" + entry.path + "'";
        if (entry.namePart.find('.') != std::string::npos ||
            entry.namePart.find('/') != std::string::npos)
            return "patch list: name part of '" + entry.path + "'";
        // The name ends at the first dot: "a.tar.gz" splits into "a" and "tar.gz". An empty
        // extension alone cannot tell "a." from "a", hence hasDot.
        const bool hasDot = fileName.find('.') != std::string::npos;
        const std::string rebuilt =
            hasDot ? entry.namePart + '.' + entry.extensionPart : entry.namePart;
        if (rebuilt != fileName || (!hasDot && !entry.extensionPart.empty()))
            return "patch list: name and extension of '" + entry.path + "'";
        const bool losesDot = !fileName.empty() && fileName.find('.') == fileName.size() - 1;
        const std::string joined =
            losesDot ? entry.path.substr(0, entry.path.size() - 1) : entry.path;
        if (entry.joinedPath() != joined)
            return "patch list: joined path of '" + entry.path + "'";
        if (entry.localPath != referenceLocalPath(joined))
            return "patch list: local path of '" + entry.path + "'";
        // Addresses are compared, so the lookup must find this very entry and not another with an
        // equal digest.
        if (list.digestFor(entry.localPath) != &entry.digest)
            return "patch list: digestFor('" + entry.localPath + "')";
        // The suffix makes a close neighbour of a listed path. Fuzzed text may really list that
        // neighbour, so the reference map is asked before calling it a mistake.
        if (list.digestFor(entry.localPath + '\x01') &&
            byLocalPath.find(entry.localPath + '\x01') == byLocalPath.end())
            return "patch list: digestFor finds an unlisted path";
    }

    // The packed form the worker and the downloader hold: the same entries
    // in the same order, found by the same local paths.
    const PackedPatchList packed = PackedPatchList::parse(text);
    if (packed.size() != entries.size())
        return "packed patch list: " + std::to_string(packed.size()) + " entries, expected " +
               std::to_string(entries.size());
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const PatchListEntry &entry = entries[i];
        if (packed.path(i) != entry.path || packed.digest(i) != entry.digest ||
            packed.localPath(i) != entry.localPath)
            return "packed patch list: entry " + std::to_string(i) + " is not '" + entry.path + "'";
        const std::optional<std::string> digest = packed.digestFor(entry.localPath);
        // The packed list returns a text of its own, so values are compared here. The pointer from
        // list cannot be null, as the loop above matched it to the entry.
        if (!digest || *digest != *list.digestFor(entry.localPath))
            return "packed patch list: digestFor('" + entry.localPath + "')";
        if (packed.digestFor(entry.localPath + '\x01').has_value() !=
            (list.digestFor(entry.localPath + '\x01') != nullptr))
            return "packed patch list: digestFor finds an unlisted path";
    }
    return {};
}

std::string checkFolderList(std::string_view text)
{
    // A vector rather than a set: order and repeated folders must match too. No dot is dropped
    // here, so "a." stays "a.".
    std::vector<std::string> expected;
    referenceRead(text, [&](std::istringstream &fields) {
        std::string folder;
        if (!(fields >> folder))
            return false;
        const std::string local = referenceLocalPath(folder);
        if (!local.empty() && !leavesDirectory(local))
            expected.push_back(local);
        return true;
    });
    if (FolderList::parse(text).folders() != expected)
        return "folder list differs from the reference reader";
    return {};
}

} // namespace

std::string checkListInvariants(std::string_view text)
{
    std::string problem = checkPatchList(text);
    if (problem.empty())
        problem = checkFolderList(text);
    return problem;
}
