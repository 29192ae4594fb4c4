#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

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

    std::set<std::string> folders;
    std::set<std::string> kept; // folder + temporary or note name
};
