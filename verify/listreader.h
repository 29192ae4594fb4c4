#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Hands out the leading fields of each line of a list file (patchlist.txt,
/// folders.txt). Fields are separated by blanks, tabs, CR, VT or FF; a line
/// ends at LF. The first line that lacks a field ends the list for good, and
/// fields after the ones asked for are ignored.
class ListReader
{
public:
    explicit ListReader(std::string_view text);

    // Fills fields[0..count) from the next line. False at the end of the text
    // or on a line with fewer fields; every later call is false too.
    bool nextLine(std::string_view *fields, std::size_t count);

    // The file's bytes as they stand; a file that is missing or cannot be
    // opened gives an empty text.
    static std::string readWholeFile(const std::string &fileName);
    // The same, telling a failure: false with the system's text in *error
    // when the file cannot be opened or a read fails (a folder, a disk
    // error). No failure throws.
    static bool readWholeFile(const std::string &fileName, std::string *text, std::string *error);

private:
    std::string_view text;
    std::size_t position = 0;
    bool ended = false;
};
