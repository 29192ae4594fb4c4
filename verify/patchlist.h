#pragma once

#include <string>
#include <string_view>
#include <vector>

/// One file of an up-to-date installation as patchlist.txt lists it.
struct PatchListEntry
{
    std::string path;          // as listed
    std::string namePart;      // file name up to its first "."
    std::string extensionPart; // file name after its first "."
    std::string digest;        // as listed, compared byte for byte
    // Where the file lives: localPathOf(joinedPath()), e.g. "a b.dat" for
    // "a%20b.dat". The worker's check, the digest cache and the download all
    // use this one name.
    std::string localPath;

    // An entry as one list line gives it, whether or not the list keeps it.
    static PatchListEntry fromLine(std::string_view path, std::string_view digest);

    // Up to and including the last "/", or empty. Only "/" splits: a "\" is
    // part of the file name.
    std::string directoryPart() const;
    // Directory + name + ("." + extension when not empty). Gives the listed
    // path back, except that a file name whose only dot is its last character
    // loses that dot ("x." becomes "x").
    std::string joinedPath() const;
};

/// The contents of patchlist.txt: one "path digest" pair a line.
///
/// Entries are sorted by path in ascending unsigned byte order; of several
/// lines that name the same local file (the same path, or spellings such as
/// "data/./a.bin" and "data/a.bin") the first one counts, so no file is
/// fetched twice. A path whose local path would leave the current directory
/// (leading "/" or "\", drive prefix, ".." component, NUL byte, all after
/// decoding) or names no file is skipped. The first line with fewer than two
/// fields ends the list.
class PatchList
{
public:
    static PatchList readFile(const std::string &fileName); // missing/unopenable: empty
    static PatchList parse(std::string_view text);

    const std::vector<PatchListEntry> &entries() const { return list; }
    // The listed digest of a local path, or nullptr when no entry names it.
    const std::string *digestFor(std::string_view localPath) const;

    // Whether a local path (localPathOf) is one the patcher may write: not
    // empty and below the current directory.
    static bool isListable(std::string_view localPath);

private:
    std::vector<PatchListEntry> list;
    std::vector<std::size_t> byLocalPath; // indices into list, by localPath
};
