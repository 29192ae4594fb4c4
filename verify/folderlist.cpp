#include "verify/folderlist.h"

#include "verify/listreader.h"
#include "verify/safepath.h"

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
        if (isSafeRelativePath(folder))
            result.list.emplace_back(folder);
    }
    return result;
}
