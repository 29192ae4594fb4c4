#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/patchlist.h"

/// patchlist.txt as PatchList reads it, with the same entries in the same
/// order and the same lookup by local path, but packed: the listed path,
/// digest (32 bytes, not 64 hex digits) and local path of every entry in one
/// text, less than a third of PatchList's memory. For the worker and the downloader, which hold the
/// list for a whole run and may meet lists of hundreds of thousands of
/// files; entry() gives an entry whole when one is needed.
class PackedPatchList
{
public:
    static PackedPatchList readFile(const std::string &fileName); // missing/unopenable: empty
    static PackedPatchList parse(std::string_view text);

    std::size_t size() const { return list.size(); }
    // The entry at index (0 to size() - 1), as PatchList::entries() has it.
    PatchListEntry entry(std::size_t index) const;
    std::string_view path(std::size_t index) const;
    std::string digest(std::size_t index) const; // as listed: hex digits for a SHA-256
    std::string_view localPath(std::size_t index) const;
    // The index of the entry that names a local path; nothing when none does.
    std::optional<std::size_t> indexFor(std::string_view localPath) const;
    // The listed digest of a local path; nothing when no entry names it.
    std::optional<std::string> digestFor(std::string_view localPath) const;

private:
    struct Packed
    {
        // Offsets into text; each field's length follows its offset.
        std::uint32_t path = 0;
        std::uint32_t pathSize = 0;
        std::uint32_t digest = 0;
        std::uint32_t digestSize = 0; // with a flag for a binary SHA-256
        std::uint32_t localPath = 0;
        std::uint32_t localPathSize = 0;
    };

    std::string_view field(std::uint32_t at, std::uint32_t size) const;

    std::string text;
    std::vector<Packed> list;               // by listed path
    std::vector<std::uint32_t> byLocalPath; // indices into list, by local path
};
