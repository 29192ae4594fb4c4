/*
 * Hands out shared handles from a short list of open folders, matched by their exact text.
 */
#include "files/openfolders.h"

#include <algorithm>

bool OpenFolders::open(std::string_view folder, FolderHandle *handle)
{
    const auto known = std::find_if(recent.begin(), recent.end(),
                                    [folder](const auto &open) { return open.first == folder; });
    if (known != recent.end()) {
        // Moves the match to the end: A B C D asked for B becomes A C D B.
        std::rotate(known, known + 1, recent.end());
        *handle = recent.back().second.share();
        return true;
    }
    if (!handle->open(folder, FolderHandle::Mode::OpenExisting))
        return false;
    if (recent.size() == kept)
        recent.erase(recent.begin());
    recent.emplace_back(std::string(folder), handle->share());
    return true;
}

void OpenFolders::clear()
{
    recent.clear();
}
