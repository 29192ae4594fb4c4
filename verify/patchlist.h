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
/// lines with the same path the first one counts. A path that would leave the
/// current directory (leading "/" or "\", drive prefix, ".." component) is
/// skipped. The first line with fewer than two fields ends the list.
class PatchList
{
public:
    static PatchList readFile(const std::string &fileName); // missing/unopenable: empty
    static PatchList parse(std::string_view text);

    const std::vector<PatchListEntry> &entries() const { return list; }
    // The listed digest of a path, or nullptr when the path is not listed.
    const std::string *digestFor(std::string_view path) const;

private:
    std::vector<PatchListEntry> list;
};
