/*
 * Turns list text into a sorted list with one entry per local file, and finds digests by local
 * path. parse() makes an entry of each line with fromLine(), drops those isListable() rejects and
 * later lines for the same local file, sorts the rest by path and then builds an index by local
 * path. digestFor() searches that index, so the list must not be reordered once the index stands.
 */
#include "verify/patchlist.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "verify/listreader.h"
#include "verify/safepath.h"
#include "verify/urlpath.h"

namespace {

bool pathLess(const PatchListEntry &a, const PatchListEntry &b)
{
    return a.path < b.path;
}

} // namespace

PatchListEntry PatchListEntry::fromLine(std::string_view path, std::string_view digest)
{
    PatchListEntry entry;
    entry.path = std::string(path);
    entry.digest = std::string(digest);

    const std::size_t slash = path.rfind('/');
    const std::string_view fileName =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The first dot splits: "a.tar.gz" gives "a" and "tar.gz", ".cfg" gives an empty name and
    // "cfg".
    const std::size_t dot = fileName.find('.');
    if (dot == std::string_view::npos) {
        entry.namePart = std::string(fileName);
    } else {
        entry.namePart = std::string(fileName.substr(0, dot));
        entry.extensionPart = std::string(fileName.substr(dot + 1));
    }
    // Must come last, since joinedPath() reads path, namePart and extensionPart.
    entry.localPath = localPathOf(entry.joinedPath());
    return entry;
}

std::string PatchListEntry::directoryPart() const
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string PatchListEntry::joinedPath() const
{
    std::string joined = directoryPart() + namePart;
    if (!extensionPart.empty())
        joined += '.' + extensionPart;
    return joined;
}

PatchList PatchList::readFile(const std::string &fileName)
{
    return parse(ListReader::readWholeFile(fileName));
}

PatchList PatchList::parse(std::string_view text)
{
    PatchList result;
    ListReader reader(text);
    std::string_view fields[2];
    while (reader.nextLine(fields, 2)) {
        PatchListEntry entry = PatchListEntry::fromLine(fields[0], fields[1]);
        // Checks the decoded path, so a ".." that was percent-encoded in the list is caught too.
        if (isListable(entry.localPath))
            result.list.push_back(std::move(entry));
    }
    // Of the lines that name one local file (two would both write it) the
    // first counts: sorted by local path and then by line, the first of each
    // run stays. Indices are sorted, not the entries: a stable sort of the
    // entries would take a second copy of the whole list.
    std::vector<std::size_t> order(result.list.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // The index breaks ties because std::sort does not keep equal elements in order. Local paths
    // b, a, b give the order 1, 0, 2; entry 2 then follows its equal, entry 0, and is dropped.
    std::sort(order.begin(), order.end(), [&result](std::size_t a, std::size_t b) {
        const std::string &left = result.list[a].localPath;
        const std::string &right = result.list[b].localPath;
        return left != right ? left < right : a < b;
    });
    std::vector<bool> dropped(result.list.size());
    for (std::size_t i = 1; i < order.size(); ++i)
        if (result.list[order[i]].localPath == result.list[order[i - 1]].localPath)
            dropped[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < result.list.size(); ++i) {
        if (dropped[i])
            continue;
        // Without this test an entry that has not shifted would be moved onto itself, which may
        // lose its strings.
        if (kept != i)
            result.list[kept] = std::move(result.list[i]);
        ++kept;
    }
    result.list.erase(result.list.begin() + std::ptrdiff_t(kept), result.list.end());
    result.byLocalPath.resize(result.list.size());
    // Must precede filling the index, which holds positions in the sorted list.
    std::sort(result.list.begin(), result.list.end(), pathLess);
    for (std::size_t i = 0; i < result.list.size(); ++i)
        result.byLocalPath[i] = i;
    // The two orders can differ: "a!b" sorts before "a%20b", but as local paths "a b" comes before
    // "a!b".
    std::sort(result.byLocalPath.begin(), result.byLocalPath.end(),
              [&result](std::size_t a, std::size_t b) {
                  return result.list[a].localPath < result.list[b].localPath;
              });
    return result;
}

bool PatchList::isListable(std::string_view localPath)
{
    return !localPath.empty() && isSafeRelativePath(localPath);
}

const std::string *PatchList::digestFor(std::string_view localPath) const
{
    const auto it = std::lower_bound(
        byLocalPath.begin(), byLocalPath.end(), localPath,
        [this](std::size_t index, std::string_view key) { return list[index].localPath < key; });
    // lower_bound gives the first local path not less than the key, which may be a different,
    // greater one.
    if (it == byLocalPath.end() || list[*it].localPath != localPath)
        return nullptr;
    // Points into the list, so it is valid only while this PatchList lives unchanged.
    return &list[*it].digest;
}
