#include "tools/listwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/exclusionfilter.h"
#include "verify/listsignature.h"
#include "verify/urlpath.h"
#include "verify/writeall.h"

namespace {

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The mode a plain new file gets: mkstemp makes 0600, which the web server's
// user could not read.
mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

ListWriter::ListWriter(std::filesystem::path directory)
    : directory(std::move(directory))
{}

std::string ListWriter::patchListText(std::vector<ListedFile> files)
{
    for (ListedFile &file : files)
        file.path = listedPathFor(file.path);
    std::sort(files.begin(), files.end(),
              [](const ListedFile &a, const ListedFile &b) { return a.path < b.path; });
    std::string text;
    for (const ListedFile &file : files)
        text += file.path + ' ' + file.digest + '\n';
    return text;
}

std::string ListWriter::folderListText(std::vector<std::string> folders)
{
    for (std::string &folder : folders)
        folder = listedPathFor(folder);
    // A parent is a prefix of its children, and a prefix sorts first.
    std::sort(folders.begin(), folders.end());
    std::string text;
    for (const std::string &folder : folders)
        text += folder + '\n';
    return text;
}

bool ListWriter::writeTemporary(const std::filesystem::path &directory, const std::string &text,
                                std::string *temporaryPath, std::string *error)
{
    std::string pattern =
        (directory / (std::string(ExclusionFilter::temporaryPrefix()) + "XXXXXX")).native();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        *error = systemError("cannot create a temporary file in " + directory.native());
        return false;
    }
    *temporaryPath = pattern;
    const bool ok = ::fchmod(fd, newFileMode()) == 0 && writeAll(fd, text.data(), text.size()) &&
                    ::fsync(fd) == 0;
    if (!ok)
        *error = systemError("cannot write " + pattern);
    if (::close(fd) != 0 && ok) {
        *error = systemError("cannot write " + pattern);
        return false;
    }
    return ok;
}

bool ListWriter::replaceFile(const std::filesystem::path &directory, const std::string &name,
                             const std::string &text, std::string *error)
{
    const std::filesystem::path target = directory / name;
    std::string temporary;
    if (!writeTemporary(target.parent_path(), text, &temporary, error))
        return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = systemError("cannot replace " + target.native());
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool ListWriter::write(const std::vector<ListedFile> &files,
                       const std::vector<std::string> &folders, std::string *error,
                       const std::string *signatureText) const
{
    std::vector<std::pair<std::string, std::string>> lists = {
        {"folders.txt", folderListText(folders)},
        {"patchlist.txt", patchListText(files)},
    };
    if (signatureText)
        lists.push_back({ListSignature::fileName, *signatureText});
    std::vector<std::string> temporary(lists.size());
    const auto removeTemporaries = [&temporary] {
        for (const std::string &path : temporary) {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    };

    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!writeTemporary(directory, lists[i].second, &temporary[i], error)) {
            removeTemporaries();
            return false;
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::string target = (directory / lists[i].first).native();
        if (::rename(temporary[i].c_str(), target.c_str()) != 0) {
            *error = systemError("cannot replace " + target);
            for (std::size_t done = 0; done < i; ++done)
                *error += " (" + lists[done].first + " was already replaced)";
            removeTemporaries();
            return false;
        }
        temporary[i].clear();
    }
    // The renames themselves reach the disk with the folder's entry.
    const int folderFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}
