#include "verify/patchlist.h"

#include <algorithm>

#include "verify/listreader.h"
#include "verify/safepath.h"

namespace {

PatchListEntry makeEntry(std::string_view path, std::string_view digest)
{
    PatchListEntry entry;
    entry.path = std::string(path);
    entry.digest = std::string(digest);

    const std::size_t slash = path.rfind('/');
    const std::string_view fileName =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = fileName.find('.');
    if (dot == std::string_view::npos) {
        entry.namePart = std::string(fileName);
    } else {
        entry.namePart = std::string(fileName.substr(0, dot));
        entry.extensionPart = std::string(fileName.substr(dot + 1));
    }
    return entry;
}

bool pathLess(const PatchListEntry &a, const PatchListEntry &b)
{
    return a.path < b.path;
}

} // namespace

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
        if (isSafeRelativePath(fields[0]))
            result.list.push_back(makeEntry(fields[0], fields[1]));
    }
    // std::string orders like memcmp, i.e. by unsigned bytes. The stable sort
    // keeps equal paths in file order, so unique() keeps the first line.
    std::stable_sort(result.list.begin(), result.list.end(), pathLess);
    const auto end = std::unique(
        result.list.begin(), result.list.end(),
        [](const PatchListEntry &a, const PatchListEntry &b) { return a.path == b.path; });
    result.list.erase(end, result.list.end());
    return result;
}

const std::string *PatchList::digestFor(std::string_view path) const
{
    const auto it = std::lower_bound(
        list.begin(), list.end(), path,
        [](const PatchListEntry &entry, std::string_view key) { return entry.path < key; });
    if (it == list.end() || it->path != path)
        return nullptr;
    return &it->digest;
}
