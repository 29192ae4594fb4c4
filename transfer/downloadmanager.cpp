#include "transfer/downloadmanager.h"

#include <QFile>
#include <QUrl>

#include "serverurl/patchserverurl.h"
#include "verify/filedigest.h"

DownloadManager::DownloadManager(QObject *parent)
    : DownloadManager(patchServerBaseUrl(), parent)
{}

DownloadManager::DownloadManager(const QString &baseUrl, QObject *parent)
    : QObject(parent)
    , baseUrl(baseUrl)
    , basePathLength(QUrl::fromEncoded(baseUrl.toLocal8Bit(), QUrl::TolerantMode)
                         .path(QUrl::FullyDecoded)
                         .size())
    , queue(this, queueHooks())
{}

DownloadQueue::Hooks DownloadManager::queueHooks()
{
    DownloadQueue::Hooks hooks;
    hooks.localPathFor = [this](const QUrl &url) { return localPathFor(url); };
    hooks.entryStarted = [this](const QString &path) { emit updateProgressLabel(path); };
    hooks.progress = [this](qint64 received, qint64 total, const QString &rate) {
        emit updateProgress(received, total, rate);
    };
    hooks.checkSaved = [this](const DownloadQueue::Entry &entry, const QString &path) {
        return checkSaved(entry, path);
    };
    hooks.succeeded = [this] { emit updateTotalProgress(++succeededCount); };
    hooks.drained = [this] { drained(); };
    hooks.nothingQueued = [this] { emit finished(); };
    return hooks;
}

void DownloadManager::append(const QStringList &urls)
{
    expectedDigests = PatchList::readFile("patchlist.txt");
    queue.append(urls);
}

QString DownloadManager::localPathFor(const QUrl &url) const
{
    QString path = url.path(QUrl::FullyDecoded);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Only the count matters; a negative count keeps the whole path.
    path = path.right(path.size() - basePathLength);
    return path.isEmpty() ? QStringLiteral("download") : path;
}

QString DownloadManager::checkSaved(const DownloadQueue::Entry &entry,
                                    const QString &localPath) const
{
    const std::string *expected = nullptr;
    if (entry.text.startsWith(baseUrl)) {
        const QByteArray listedPath = entry.text.mid(baseUrl.size()).toUtf8();
        expected = expectedDigests.digestFor(
            std::string_view(listedPath.constData(), std::size_t(listedPath.size())));
    }
    if (!expected)
        return QStringLiteral("%1 is not listed in patchlist.txt").arg(localPath);

    // Read back from disk: what counts is what the next verification will see.
    const FileDigestResult actual = fileDigest(QFile::encodeName(localPath).constData(), {});
    if (actual.outcome != DigestOutcome::Complete)
        return QStringLiteral("%1 could not be read back to check it").arg(localPath);
    if (actual.digest != *expected)
        return QStringLiteral("%1 does not match its digest in patchlist.txt").arg(localPath);
    return QString();
}

void DownloadManager::drained()
{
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
    queue.downloadProgress(bytesReceived, bytesTotal);
}

void DownloadManager::downloadFinished()
{
    queue.downloadFinished();
}

void DownloadManager::downloadReadyRead()
{
    queue.downloadReadyRead();
}
