/*
 * Takes the first field of each line, turns it into a local path and keeps it if
 * PatchList::isListable() accepts it.
 */
#include "verify/folderlist.h"

#include <utility>

#include "verify/listreader.h"
#include "verify/patchlist.h"
#include "verify/urlpath.h"

FolderList FolderList::readFile(const std::string &fileName)
{
    return parse(ListReader::readWholeFile(fileName));
}

FolderList FolderList::parse(std::string_view text)
{
    FolderList result;
    ListReader reader(text);
    std::string_view folder;
    while (reader.nextLine(&folder, 1)) {
        // Decoded before the test, so that an encoded ".." is judged as "..".
        std::string local = localPathOf(folder);
        if (PatchList::isListable(local))
            result.list.push_back(std::move(local));
    }
    return result;
}
