#include "verify/packedpatchlist.h"

#include <algorithm>
#include <numeric>

#include "files/hexdigits.h"
#include "verify/listreader.h"

namespace {

// A SHA-256 in lowercase hex, as nearly every listed digest is, is kept as
// its 32 bytes; any other digest text is kept as it stands.
constexpr std::uint32_t binaryDigest = 0x80000000u;
constexpr std::size_t digestBytes = 32;

std::uint32_t appendDigest(std::string *text, std::string_view digest, std::uint32_t *size)
{
    unsigned char bytes[digestBytes];
    const auto at = std::uint32_t(text->size());
    if (bytesFromHex(digest, bytes, digestBytes)) {
        text->append(reinterpret_cast<const char *>(bytes), digestBytes);
        *size = binaryDigest | std::uint32_t(digestBytes);
    } else {
        text->append(digest);
        *size = std::uint32_t(digest.size());
    }
    return at;
}

std::uint32_t appendField(std::string *text, std::string_view field)
{
    const auto at = std::uint32_t(text->size());
    text->append(field);
    return at;
}

} // namespace

PackedPatchList PackedPatchList::readFile(const std::string &fileName)
{
    return parse(ListReader::readWholeFile(fileName));
}

// The rules are PatchList::parse()'s; only the storage differs.
PackedPatchList PackedPatchList::parse(std::string_view text)
{
    PackedPatchList result;
    ListReader reader(text);
    std::string_view fields[2];
    while (reader.nextLine(fields, 2)) {
        const PatchListEntry entry = PatchListEntry::fromLine(fields[0], fields[1]);
        if (!PatchList::isListable(entry.localPath))
            continue;
        Packed packed;
        packed.path = appendField(&result.text, entry.path);
        packed.pathSize = std::uint32_t(entry.path.size());
        packed.digest = appendDigest(&result.text, entry.digest, &packed.digestSize);
        // Most listed paths need no decoding: their local path is the same
        // bytes, kept once.
        packed.localPath = entry.localPath == entry.path
                               ? packed.path
                               : appendField(&result.text, entry.localPath);
        packed.localPathSize = std::uint32_t(entry.localPath.size());
        result.list.push_back(packed);
    }
    result.text.shrink_to_fit();

    // Of the lines that name one local file the first counts: sorted by
    // local path and then by line, the first of each run stays. Indices are
    // sorted, not the entries, so no second copy of the list is made.
    std::vector<std::uint32_t> &order = result.byLocalPath;
    order.resize(result.list.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&result](std::uint32_t a, std::uint32_t b) {
        const std::string_view left = result.localPath(a);
        const std::string_view right = result.localPath(b);
        return left != right ? left < right : a < b;
    });
    std::vector<bool> dropped(result.list.size());
    for (std::size_t i = 1; i < order.size(); ++i)
        if (result.localPath(order[i]) == result.localPath(order[i - 1]))
            dropped[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < result.list.size(); ++i)
        if (!dropped[i])
            result.list[kept++] = result.list[i];
    result.list.resize(kept);
    result.list.shrink_to_fit();

    // std::string_view orders like memcmp, i.e. by unsigned bytes.
    std::sort(result.list.begin(), result.list.end(), [&result](const Packed &a, const Packed &b) {
        return result.field(a.path, a.pathSize) < result.field(b.path, b.pathSize);
    });
    order.resize(result.list.size());
    order.shrink_to_fit();
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&result](std::uint32_t a, std::uint32_t b) {
        return result.localPath(a) < result.localPath(b);
    });
    return result;
}

std::string_view PackedPatchList::field(std::uint32_t at, std::uint32_t size) const
{
    return std::string_view(text).substr(at, size);
}

std::string_view PackedPatchList::path(std::size_t index) const
{
    return field(list[index].path, list[index].pathSize);
}

std::string PackedPatchList::digest(std::size_t index) const
{
    const Packed &packed = list[index];
    const std::string_view stored = field(packed.digest, packed.digestSize & ~binaryDigest);
    return (packed.digestSize & binaryDigest) != 0 ? hexText(stored) : std::string(stored);
}

std::string_view PackedPatchList::localPath(std::size_t index) const
{
    return field(list[index].localPath, list[index].localPathSize);
}

PatchListEntry PackedPatchList::entry(std::size_t index) const
{
    return PatchListEntry::fromLine(path(index), digest(index));
}

std::optional<std::size_t> PackedPatchList::indexFor(std::string_view localPath) const
{
    const auto it = std::lower_bound(
        byLocalPath.begin(), byLocalPath.end(), localPath,
        [this](std::uint32_t index, std::string_view key) { return this->localPath(index) < key; });
    if (it == byLocalPath.end() || this->localPath(*it) != localPath)
        return std::nullopt;
    return *it;
}

std::optional<std::string> PackedPatchList::digestFor(std::string_view localPath) const
{
    const std::optional<std::size_t> index = indexFor(localPath);
    if (!index)
        return std::nullopt;
    return digest(*index);
}
