#include "transfer/downloadmanager.h"

#include <QFile>
#include <QUrl>

#include "serverurl/patchserverurl.h"
#include "verify/urlpath.h"

DownloadManager::DownloadManager(QObject *parent)
    : DownloadManager(patchServerBaseUrl(), parent)
{}

DownloadManager::DownloadManager(const QString &baseUrl, QObject *parent)
    : QObject(parent)
    , baseUrl(baseUrl)
    , basePathLength(
          int(percentDecodedPath(QUrl::fromEncoded(baseUrl.toLocal8Bit(), QUrl::TolerantMode)
                                     .path(QUrl::FullyEncoded)
                                     .toStdString())
                  .size()))
    , queue(this, queueHooks(), defaultLimits())
{}

DownloadQueue::Limits DownloadManager::defaultLimits()
{
    DownloadQueue::Limits limits;
    limits.inFlight = PATCHER_TRANSFERS_IN_FLIGHT;
    limits.resumeThreshold = 8 * 1024 * 1024;
    return limits;
}

void DownloadManager::setLimits(const DownloadQueue::Limits &limits)
{
    queue.setLimits(limits);
}

DownloadQueue::Hooks DownloadManager::queueHooks()
{
    DownloadQueue::Hooks hooks;
    hooks.localPathFor = [this](const QUrl &url) { return localPathFor(url); };
    hooks.localFileFor = [this](const QUrl &url) { return localFileFor(url); };
    hooks.connectReply = [this](QNetworkReply *reply) {
        DownloadQueue::connectReplyTo(reply, this);
    };
    hooks.entryStarted = [this](const QString &path) { emit updateProgressLabel(path); };
    hooks.progress = [this](qint64 received, qint64 total, const QString &rate) {
        emit updateProgress(received, total, rate);
    };
    hooks.checkBody = [this](const DownloadQueue::Entry &entry, const QString &path,
                             const std::string &digest) { return checkBody(entry, path, digest); };
    hooks.succeeded = [this](const DownloadQueue::Entry &, const std::string &localFile,
                             const std::string &digest) {
        cacheChanged = digestCache.record(localFile, digest) || cacheChanged;
        emit updateTotalProgress(++succeededCount);
    };
    hooks.drained = [this] { drained(); };
    hooks.nothingQueued = [this] { emit finished(); };
    return hooks;
}

void DownloadManager::append(const QStringList &urls)
{
    expectedDigests = PatchList::readFile("patchlist.txt");
    digestCache.load(); // the verification has just written it
    queue.append(urls);
}

QString DownloadManager::localPathFor(const QUrl &url) const
{
    const std::string path = localFileFor(url);
    return QString::fromUtf8(path.data(), int(path.size())); // a NUL byte stays in
}

std::string DownloadManager::localFileFor(const QUrl &url) const
{
    std::string path = percentDecodedPath(url.path(QUrl::FullyEncoded).toStdString());
    // Only the count matters; a path shorter than the base path stays whole.
    if (int(path.size()) >= basePathLength)
        path.erase(0, std::size_t(basePathLength));
    // The same name the verification checked: localPathOf() of the listed path.
    path = normalLocalPath(path);
    return path.empty() ? std::string("download") : path;
}

QString DownloadManager::checkBody(const DownloadQueue::Entry &entry, const QString &localPath,
                                   const std::string &digest) const
{
    // The digest listed for the very file that was written.
    const std::string *expected = nullptr;
    if (entry.text.startsWith(baseUrl) && entry.text.size() > baseUrl.size())
        expected = expectedDigests.digestFor(localFileFor(entry.url));
    if (!expected)
        return QStringLiteral("%1 is not listed in patchlist.txt").arg(localPath);
    if (digest != *expected)
        return QStringLiteral("%1 does not match its digest in patchlist.txt").arg(localPath);
    return QString();
}

void DownloadManager::drained()
{
    // A cache that cannot be written only costs the next start a full check.
    if (cacheChanged)
        digestCache.save();
    emit finished();
    emit updateProgressLabel(QStringLiteral("Finished"));
    emit updateProgress(100, 100, QString());
    emit activateStartButton();
}

void DownloadManager::startNextDownload()
{
    queue.startNextDownload();
}

void DownloadManager::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    queue.downloadProgress(sender(), bytesReceived, bytesTotal);
}

void DownloadManager::downloadFinished()
{
    queue.downloadFinished(sender());
}

void DownloadManager::downloadReadyRead()
{
    queue.downloadReadyRead(sender());
}
