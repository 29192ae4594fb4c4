#include "verify/firstthread.h"

#include <exception>
#include <filesystem>
#include <string>

#include "serverurl/patchserverurl.h"
#include "verify/filedigest.h"
#include "verify/folderlist.h"
#include "verify/patchlist.h"

namespace fs = std::filesystem;

namespace {

enum class FileState { UpToDate, Needed, Stopped };

void createFolder(const std::string &folder)
{
    try {
        std::error_code error;
        fs::create_directories(fs::path(folder), error);
        // A folder that cannot be created is left out; the downloads into it
        // fail later on their own, each with its message.
    } catch (const std::exception &) {
        // The name has no form in the file system's encoding: nothing to create.
    }
}

FileState localFileState(const std::string &localPath, const std::string &listedDigest,
                         const std::function<bool()> &stopRequested)
{
    try {
        std::error_code error;
        const fs::file_status status = fs::status(fs::path(localPath), error);
        if (status.type() == fs::file_type::not_found)
            return FileState::Needed; // missing: listed without hashing
        // Unknown status, a folder or anything else that is not a plain file
        // (a FIFO would block the open) cannot be up to date.
        if (error || status.type() != fs::file_type::regular)
            return FileState::Needed;
    } catch (const std::exception &) {
        return FileState::Needed; // no form in the file system's encoding
    }

    const FileDigestResult digest = fileDigest(localPath.c_str(), stopRequested);
    switch (digest.outcome) {
    case DigestOutcome::Stopped:
        return FileState::Stopped;
    case DigestOutcome::Unreadable:
        // Even when the list gives the digest of an empty file: unread bytes
        // prove nothing.
        return FileState::Needed;
    case DigestOutcome::Complete:
        break;
    }
    return digest.digest == listedDigest ? FileState::UpToDate : FileState::Needed;
}

} // namespace

firstThread::firstThread(QObject *parent)
    : firstThread(patchServerBaseUrl(), parent)
{}

firstThread::firstThread(const QString &baseUrl, QObject *parent)
    : QThread(parent)
    , baseUrl(baseUrl.toUtf8())
{}

void firstThread::run()
{
    const std::function<bool()> stopRequested = [this] { return isInterruptionRequested(); };

    const PatchList patchList = PatchList::readFile("patchlist.txt");
    const FolderList folderList = FolderList::readFile("folders.txt");

    for (const std::string &folder : folderList.folders()) {
        if (stopRequested())
            return;
        createFolder(folder);
    }

    QStringList fileList;
    for (const PatchListEntry &entry : patchList.entries()) {
        if (stopRequested())
            return;
        const std::string localPath = entry.joinedPath();
        switch (localFileState(localPath, entry.digest, stopRequested)) {
        case FileState::Stopped:
            return;
        case FileState::Needed:
            fileList.append(QString::fromUtf8(baseUrl + QByteArray::fromStdString(localPath)));
            break;
        case FileState::UpToDate:
            break;
        }
    }

    if (stopRequested())
        return;
    emit updateTotalProgressMaximumValue(fileList.size());
    emit afterFirstThread(fileList);
}
