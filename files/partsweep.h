#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Removes the temporary files and resume notes (ReplacementFile) that no
/// transfer will continue: those of files found up to date, and of files the
/// list no longer names, under either naming scheme. Only the folders given
/// to lookIn() are searched, and in them only regular files with one of our
/// names go; a folder on the way that is a link is not entered, and a link
/// with our name is left alone.
class PartSweep
{
public:
    // A relative folder in the file system's narrow encoding ("" for the
    // current directory), searched when sweep() runs.
    void lookIn(std::string_view folder);
    // A listed file: its folder is searched, and the file itself stays even
    // if its name looks like one of ours.
    void listed(std::string_view target);
    // A relative file path whose parts stay: a file this run will fetch.
    void keepPartsOf(std::string_view target);

    // The number of files removed.
    int sweep() const;

private:
    // The folder's key and the name.
    static std::pair<std::string, std::string_view> split(std::string_view target);
    // The 64 bits of a target name that its part's and note's names carry.
    static std::uint64_t nameKey(std::string_view name);
    // Whose part or note a file of ours is, as nameKey() of its target.
    static std::uint64_t ownerKey(std::string_view temporaryName);

    // Each folder to search, with the name keys of the files whose parts
    // stay: 8 bytes a file to fetch, where a list of 200,000 files would
    // otherwise keep four path strings each.
    std::map<std::string, std::vector<std::uint64_t>> folders;
    // folder + name of listed files whose names look like ours: rare.
    std::set<std::string> listedLookalikes;
};
