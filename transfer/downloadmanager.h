#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "files/localfile.h"
#include "transfer/downloadqueue.h"
#include "verify/digestcache.h"
#include "verify/packedpatchlist.h"

/// The patch downloader: fetches every listed file, one after another, to its
/// path below the current directory, and keeps only files whose SHA-256 on
/// disk matches patchlist.txt. Counts the successes with
/// updateTotalProgress(int) and, when its queue is drained, reports "Finished"
/// and activateStartButton().
class DownloadManager : public QObject
{
    Q_OBJECT

public:
    // Local paths and listed paths are taken relative to patchServerBaseUrl().
    explicit DownloadManager(QObject *parent = nullptr);
    DownloadManager(const QString &baseUrl, QObject *parent);
    // The hosts in the order they are asked, the one the lists came from
    // first: a file that fails for good on one is asked for on the next.
    DownloadManager(const QStringList &hosts, QObject *parent);

    // Judges the system's code of a refused move into place: true when
    // another process holds the file open. Such a file stops the run with
    // fileHeldOpen() instead of failing.
    void setHeldOpenCheck(std::function<bool(unsigned long)> check);

    // Queues the URLs; the first transfer starts from the event loop, so
    // nothing is emitted, requested or read within this call. The expected
    // digests are read from patchlist.txt in the current directory when the
    // first of these transfers starts; the digest cache is loaded when the
    // queue is drained, to record what arrived.
    void append(const QStringList &urls);

    // Where a URL is saved: its decoded path less as many leading characters
    // as the base URL's path has, with "\" as "/" and empty and "." levels
    // dropped (normalLocalPath), or "download" when nothing is left.
    QString localPathFor(const QUrl &url) const;
    // The same path as the bytes the file system takes: for an address the
    // verification made, exactly the PatchListEntry::localPath it checked.
    std::string localFileFor(const QUrl &url) const;

    // Big files resume, broken transfers are tried again.
    void setLimits(const DownloadQueue::Limits &limits);
    static DownloadQueue::Limits defaultLimits();
    // As above, with more transfers at once for an https host (HTTP/2).
    static DownloadQueue::Limits defaultLimits(const QString &baseUrl);

    // Signal parameters stay unnamed so the meta-object carries no names;
    // updateTotalProgress carries the files fetched so far, updateProgress
    // bytes received, bytes in total (-1: unknown) and the rate text.
signals:
    void finished();
    void activateStartButton();
    void updateTotalProgress(int);
    void updateProgress(qint64, qint64, QString);
    void updateProgressLabel(QString);
    // A file another process holds open could not be replaced; nothing more
    // is fetched and finished() does not follow. Carries the reason.
    void fileHeldOpen(QString);

    // Part of the class's interface from its first version; the replies now
    // belong to the transfers (TransferJob), so nothing is left for these.
private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();

private:
    DownloadQueue::Entry entryFor(const QString &text) const;
    void addFallbacks(const QString &text, DownloadQueue::Entry *entry) const;
    std::function<QString(const std::string &)>
    bodyCheckFor(const QString &text, const QString &localPath, const std::string &localFile) const;
    void setChunkIndexFor(const QString &text, DownloadQueue::Entry *entry) const;
    void readListsOnce();
    void recordArrivals();
    void entryReported(const DownloadQueue::Entry &entry, const TransferResult &result);
    void drained();

    QString baseUrl;
    QStringList otherHosts;
    std::function<bool(unsigned long)> heldOpen;
    int basePathLength = 0;
    int succeededCount = 0;
    int appendedCount = 0;
    PackedPatchList expectedDigests;
    // Every file this run put in place, so the next start need not hash it:
    // noted as it arrives, with its stamp of then, and written into the
    // digest cache once the queue is drained. A listed file is noted by its
    // entry, whose path and digest the list holds already.
    struct Arrival
    {
        static constexpr std::uint32_t unlisted = 0xFFFFFFFFu;
        std::uint32_t listed = unlisted; // index into expectedDigests
        bool regular = false;            // false: no file there to record
        FileStamp stamp;
    };
    std::deque<Arrival> arrivals;
    // Arrivals come in list order, folder by folder: one handle per folder.
    LocalFile arrivalLook;
    std::deque<std::pair<std::string, std::string>> unlistedArrivals; // path, digest
    DigestCache digestCache;
    bool cacheChanged = false;
    bool listsToRead = false;
    bool cacheToLoad = false;
    DownloadQueue queue;
};
