#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The contents of folders.txt: one folder path a line, "/" or "\" between
/// levels, read as local paths like the files of patchlist.txt (localPathOf:
/// "my%20maps" is "my maps"). Folders come in file order with duplicates kept;
/// one that would leave the current directory (leading "/" or "\", drive
/// prefix, ".." component, after decoding) or names no folder is skipped. The
/// first line without a field ends the list.
class FolderList
{
public:
    static FolderList readFile(const std::string &fileName); // missing/unopenable: empty
    static FolderList parse(std::string_view text);

    const std::vector<std::string> &folders() const { return list; }

private:
    std::vector<std::string> list;
};
