#include "transfer/downloadfile.h"

#include <QUrl>

DownloadFile::DownloadFile(QObject *parent)
    : QObject(parent)
    , queue(this, queueHooks())
{}

DownloadQueue::Hooks DownloadFile::queueHooks()
{
    DownloadQueue::Hooks hooks;
    hooks.localPathFor = &DownloadFile::localPathFor;
    hooks.entryStarted = [this](const QString &path) { emit updateProgressLabel(path); };
    hooks.progress = [this](qint64 received, qint64 total, const QString &rate) {
        emit updateProgress(received, total, rate);
    };
    hooks.drained = [this] { emit finished(); };
    hooks.nothingQueued = [this] { emit finished(); };
    return hooks;
}

void DownloadFile::append(const QStringList &urls)
{
    queue.append(urls);
}

QString DownloadFile::localPathFor(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = path.section(QLatin1Char('/'), -1, -1);
    return name.isEmpty() ? QStringLiteral("download") : name;
}

void DownloadFile::startNextDownload()
{
    queue.startNextDownload();
}

void DownloadFile::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    queue.downloadProgress(bytesReceived, bytesTotal);
}

void DownloadFile::downloadFinished()
{
    queue.downloadFinished();
}

void DownloadFile::downloadReadyRead()
{
    queue.downloadReadyRead();
}
