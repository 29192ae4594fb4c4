#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/folderhandle.h"

/// The folders that one queue's downloads write into, each walked once
/// (FolderHandle::open, every level without following a link) and then
/// shared by the files in it: a folder of a thousand small files costs one
/// walk, not a thousand. Only the few folders used last stay open; a folder
/// that could not be opened is not remembered, so the next file walks again.
class OpenFolders
{
public:
    // Lists put files of one folder together: a few folders cover the
    // transfers in flight.
    static constexpr std::size_t kept = 4;

    // A handle on folder (a relative path as FolderHandle::open takes it)
    // into *handle. False with handle's failure() and errorString() as the
    // walk left them.
    bool open(std::string_view folder, FolderHandle *handle);
    // Closes the folders that no handle shares any more.
    void clear();

private:
    // The most recently used last.
    std::vector<std::pair<std::string, FolderHandle>> recent;
};
