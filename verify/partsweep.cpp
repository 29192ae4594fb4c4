#include "verify/partsweep.h"

#include <vector>

#include "verify/folderhandle.h"
#include "verify/replacementfile.h"

#ifdef _WIN32
#include <windows.h>

#include "verify/widepath.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// "a/b", "a/b/", "a\b" and "a/./b" name one folder, as FolderHandle takes
// them: one key each, ending in "/" ("" for the current directory).
std::string folderKey(std::string_view folder)
{
    std::string key;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = folder.size();
        const std::string_view level = folder.substr(start, end - start);
        if (!level.empty() && level != ".")
            key.append(level).append(1, '/');
        start = end + 1;
    }
    return key;
}

#ifdef _WIN32
std::string narrowFromWide(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    const int size =
        WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(std::size_t(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

// Our names among the folder's regular files (no links, no folders).
std::vector<std::string> ourFiles(const FolderHandle &folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder.nativePath() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string name = narrowFromWide(found.cFileName);
        if (ReplacementFile::isTemporaryName(name))
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool removeFile(const FolderHandle &folder, const std::string &name)
{
    return DeleteFileW((folder.nativePath() + L'\\' + wideFromNarrow(name)).c_str()) != 0;
}
#else
std::vector<std::string> ourFiles(const FolderHandle &folder)
{
    std::vector<std::string> names;
    // fdopendir takes the descriptor over: give it a copy.
    const int copy = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR *directory = ::fdopendir(copy);
    if (!directory) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (!ReplacementFile::isTemporaryName(name))
            continue;
        struct stat status;
        if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            names.push_back(name);
    }
    ::closedir(directory);
    return names;
}

bool removeFile(const FolderHandle &folder, const std::string &name)
{
    return ::unlinkat(folder.descriptor(), name.c_str(), 0) == 0;
}
#endif

} // namespace

void PartSweep::lookIn(std::string_view folder)
{
    folders.insert(folderKey(folder));
}

std::pair<std::string, std::string_view> PartSweep::split(std::string_view target)
{
    const std::size_t slash = target.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string(), target};
    return {folderKey(target.substr(0, slash)), target.substr(slash + 1)};
}

void PartSweep::listed(std::string_view target)
{
    const auto [folder, name] = split(target);
    folders.insert(folder);
    kept.insert(folder + std::string(name));
}

void PartSweep::keepPartsOf(std::string_view target)
{
    const auto [folder, name] = split(target);
    kept.insert(folder + ReplacementFile::temporaryNameFor(name));
    kept.insert(folder + ReplacementFile::noteNameFor(name));
    // Taken over by the download (ReplacementFile::open).
    kept.insert(folder + std::string(name) + ReplacementFile::legacySuffix);
    kept.insert(folder + std::string(name) + ReplacementFile::legacyNoteSuffix);
}

int PartSweep::sweep() const
{
    int removed = 0;
    for (const std::string &path : folders) {
        FolderHandle folder;
        if (!folder.open(path, FolderHandle::Mode::OpenExisting))
            continue;
        for (const std::string &name : ourFiles(folder))
            if (kept.count(path + name) == 0 && removeFile(folder, name))
                ++removed;
    }
    return removed;
}
