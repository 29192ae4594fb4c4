#include "verify/firstthread.h"

#include <QDateTime>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/folderhandle.h"
#include "files/localfile.h"
#include "files/partsweep.h"
#include "serverurl/patchserverurl.h"
#include "verify/digestcache.h"
#include "verify/filedigest.h"
#include "verify/folderlist.h"
#include "verify/freedmemory.h"
#include "verify/packedpatchlist.h"
#include "verify/urlpath.h"

namespace {

enum class FileState { UpToDate, Needed, Stopped };

void createFolder(const std::string &folder)
{
    // Never through a link: a level that is a link, or anything below one,
    // is not made. The downloads into it are refused later, each with its
    // line; a folder that cannot be made for another reason fails the same
    // way.
    FolderHandle handle;
    handle.open(folder, FolderHandle::Mode::CreateMissing);
}

// The digest of the file at localPath: the cached one while the file's stamp
// is the recorded one, otherwise read anew and recorded for the next start.
FileState localFileState(LocalFile &file, const std::string &localPath,
                         const std::string &listedDigest, DigestCache &cache,
                         const std::function<bool()> &stopRequested)
{
    // Missing, a link on the way (never read through: its target may lie
    // outside the installation), a folder, a FIFO or device (never opened:
    // it could block), or a status that cannot be read: not up to date.
    if (file.inspect(localPath) != LocalFile::Kind::Regular)
        return FileState::Needed;

    std::string digest = cache.lookup(localPath, file.stamp());
    if (digest.empty()) {
        const FileDigestResult result = fileDigest(file, stopRequested);
        switch (result.outcome) {
        case DigestOutcome::Stopped:
            return FileState::Stopped;
        case DigestOutcome::Unreadable:
            // Even when the list gives the digest of an empty file: unread
            // bytes prove nothing.
            return FileState::Needed;
        case DigestOutcome::Complete:
            break;
        }
        digest = result.digest;
        cache.insert(localPath, file.stamp(), digest);
    }
    return digest == listedDigest ? FileState::UpToDate : FileState::Needed;
}

} // namespace

firstThread::firstThread(QObject *parent)
    : firstThread(patchServerBaseUrl(), parent)
{}

firstThread::firstThread(const QString &baseUrl, QObject *parent)
    : QThread(parent)
    , baseUrl(baseUrl.toUtf8())
{}

void firstThread::setFullCheck(bool on)
{
    fullCheck = on;
}

bool firstThread::isFullCheck() const
{
    return fullCheck;
}

void firstThread::run()
{
    const std::function<bool()> stopRequested = [this] { return isInterruptionRequested(); };
    QStringList fileList;
    // A block of its own: the list and the records are freed, and their
    // pages given back, before the downloads begin.
    {
        // Packed: the list is held for the whole run, and may be long.
        const PackedPatchList patchList = PackedPatchList::readFile("patchlist.txt");
        // The files to fetch, by their index in the list: their addresses are
        // made once the records and the sweep are gone, so that the three
        // never take memory at the same time (about 150 bytes an address).
        std::vector<std::uint32_t> needed;
        {
            const FolderList folderList = FolderList::readFile("folders.txt");

            for (const std::string &folder : folderList.folders()) {
                if (stopRequested())
                    return;
                createFolder(folder);
            }

            // Rebuilt in place from the listed files only, so that records of files
            // the list dropped do not pile up.
            DigestCache cache;
            // Said once a start: otherwise every start reads the whole game again
            // and nobody learns why.
            const std::string obstruction = DigestCache::obstruction();
            if (!obstruction.empty()) {
                std::fprintf(
                    stderr,
                    "%s is %s: no digest cache can be kept, so every start reads every file; "
                    "remove it to have one again\n",
                    DigestCache::fileName, obstruction.c_str());
                std::fflush(stderr);
            }
            if (!fullCheck)
                cache.load();
            cache.markAllUnused();
            LocalFile file;
            // Parts of files that are up to date or no longer listed would stay for
            // ever: only those of files to fetch are kept.
            PartSweep parts;
            parts.lookIn("");
            for (const std::string &folder : folderList.folders())
                parts.lookIn(folder);
            for (std::size_t index = 0; index < patchList.size(); ++index) {
                if (stopRequested())
                    return;
                const PatchListEntry entry = patchList.entry(index);
                const std::string &localPath = entry.localPath;
                parts.listed(localPath);
                switch (localFileState(file, localPath, entry.digest, cache, stopRequested)) {
                case FileState::Stopped:
                    return;
                case FileState::Needed:
                    parts.keepPartsOf(localPath);
                    needed.push_back(std::uint32_t(index));
                    break;
                case FileState::UpToDate:
                    break;
                }
            }

            // A stopped run leaves the cache of the last whole run in place.
            if (stopRequested())
                return;
            parts.sweep();
            // Only a hint: when it cannot be written, the next start reads every file.
            cache.dropUnused();
            // Nothing to fetch: the installation is complete, which lets a later run
            // that cannot reach the server offer it to play. A mark that outlived
            // this check already says so: an unchanged cache is not written again.
            if (needed.empty() && !cache.completeRun())
                cache.markComplete({QDateTime::currentSecsSinceEpoch(), patchList.size()});
            if (cache.changed())
                cache.save();
        }
        fileList.reserve(int(needed.size()));
        for (const std::uint32_t index : needed) {
            // The downloader decodes this URL's path once and so arrives at
            // the entry's localPath again, whatever "#", "?" or "%" the name
            // holds.
            fileList.append(QString::fromUtf8(baseUrl + QByteArray::fromStdString(urlPathOf(
                                                            patchList.entry(index).joinedPath()))));
        }
    }
    FreedMemory::giveBack();
    emit updateTotalProgressMaximumValue(fileList.size());
    emit afterFirstThread(fileList);
}
