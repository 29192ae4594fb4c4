#include "files/folderhandle.h"

#include <utility>

namespace {

std::vector<std::string_view> levelsOf(std::string_view path)
{
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        const std::string_view level = path.substr(start, end - start);
        if (!level.empty() && level != ".")
            levels.push_back(level);
        start = end + 1;
    }
    return levels;
}

} // namespace

FolderHandle::~FolderHandle()
{
    close();
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
{
    *this = std::move(other);
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this == &other)
        return *this;
    close();
    levels = std::move(other.levels);
    other.levels.clear();
    path = std::move(other.path);
    other.path.clear();
    opened = std::exchange(other.opened, false);
    lastFailure = other.lastFailure;
    error = std::move(other.error);
    return *this;
}

bool FolderHandle::isOpen() const
{
    return opened;
}

bool FolderHandle::fail(Failure failure, const std::string &text)
{
    close();
    lastFailure = failure;
    error = text;
    return false;
}

bool FolderHandle::open(std::string_view relativeFolder, Mode mode)
{
    close();
    lastFailure = Failure::None;
    error.clear();
    if (!openCurrentFolder())
        return false;
    for (const std::string_view level : levelsOf(relativeFolder)) {
        if (level == "..")
            return fail(Failure::NotAFolder, "The path leads outside the installation");
        if (!enter(std::string(level), mode))
            return false;
    }
    opened = true;
    return true;
}
