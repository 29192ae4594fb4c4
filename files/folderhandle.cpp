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

struct FolderHandle::OpenLevels
{
    std::vector<std::intptr_t> handles;
    ~OpenLevels() { FolderHandle::closeLevels(handles); }
};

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
    owner = std::move(other.owner);
    other.owner.reset();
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

void FolderHandle::close()
{
    // Shared levels close with their last handle; a walk's own at once.
    if (owner)
        owner.reset();
    else
        closeLevels(levels);
    levels.clear();
    path.clear();
    opened = false;
}

FolderHandle FolderHandle::share() const
{
    FolderHandle other;
    if (!opened)
        return other;
    other.levels = levels;
    other.owner = owner;
    other.path = path;
    other.opened = true;
    return other;
}

bool FolderHandle::removeIfPresent(const std::string &name)
{
    lastSystemError = 0;
    return remove(name) || isMissingError(lastSystemError);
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
    auto levelsOwner = std::make_shared<OpenLevels>();
    levelsOwner->handles = levels;
    owner = std::move(levelsOwner);
    opened = true;
    return true;
}
