#include "files/localfile.h"

#include <memory>

bool LocalFile::openFolder(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view folderPart =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // The list is sorted, so files of one folder come together: their folder
    // is opened once.
    if (folderKnown && folderPart == folderPath)
        return folder.isOpen();
    folderPath = std::string(folderPart);
    folderKnown = true;
    if (folder.open(folderPath, FolderHandle::Mode::OpenExisting))
        return true;
    switch (folder.failure()) {
    case FolderHandle::Failure::Link:
        folderFailure = Kind::Link;
        break;
    case FolderHandle::Failure::Missing:
    case FolderHandle::Failure::NotAFolder:
        folderFailure = Kind::Missing;
        break;
    case FolderHandle::Failure::None:
    case FolderHandle::Failure::SystemError:
        folderFailure = Kind::Unknown;
        break;
    }
    return false;
}

LocalFile::Kind LocalFile::inspect(std::string_view path)
{
    error.clear();
    if (!openFolder(path)) {
        error = folder.errorString();
        return folderFailure;
    }
    if (name.empty() || name == "." || name == "..")
        return Kind::NotRegular;
    const FolderHandle::Entry found = folder.entry(name);
    switch (found.type) {
    case FolderHandle::Entry::Type::Missing:
        return Kind::Missing;
    case FolderHandle::Entry::Type::Link:
        return Kind::Link;
    case FolderHandle::Entry::Type::Folder:
    case FolderHandle::Entry::Type::Other:
        return Kind::NotRegular;
    case FolderHandle::Entry::Type::Unknown:
        error = folder.errorString();
        return Kind::Unknown;
    case FolderHandle::Entry::Type::Regular:
        break;
    }
    status = found.stamp;
    return Kind::Regular;
}

bool LocalFile::reopen(NativeFile *file)
{
    if (!folder.isOpen())
        return false;
    FileStamp now;
    if (!folder.openFile(name, FolderHandle::Access::Read, file, &now)) {
        error = file->errorString();
        return false;
    }
    return now == status;
}

LocalFile::ReadOutcome
LocalFile::readEach(const std::function<bool(const char *, std::size_t)> &sink)
{
    NativeFile file;
    if (!reopen(&file))
        return ReadOutcome::Unreadable;
    constexpr std::size_t blockSize = 64 * 1024;
    const std::unique_ptr<char[]> block(new char[blockSize]);
    for (;;) {
        const std::int64_t got = file.read(block.get(), blockSize);
        if (got < 0) {
            error = file.errorString();
            return ReadOutcome::Unreadable;
        }
        if (got == 0)
            break;
        if (!sink(block.get(), std::size_t(got)))
            return ReadOutcome::Stopped;
    }
    FileStamp after;
    if (!file.stamp(&after) || after != status)
        return ReadOutcome::Unreadable;
    return ReadOutcome::Complete;
}

bool LocalFile::readAll(std::string *content, std::size_t limit)
{
    content->clear();
    if (status.size < 0 || std::uint64_t(status.size) > limit)
        return false;
    NativeFile file;
    if (!reopen(&file))
        return false;
    // One byte more than expected shows a file that grew meanwhile.
    content->resize(std::size_t(status.size) + 1);
    std::size_t done = 0;
    bool ok = true;
    while (done < content->size()) {
        const std::int64_t got = file.read(&(*content)[done], content->size() - done);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        done += std::size_t(got);
    }
    ok = ok && done == std::size_t(status.size);
    content->resize(ok ? done : 0);
    return ok;
}
