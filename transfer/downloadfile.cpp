#include "transfer/downloadfile.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

DownloadFile::DownloadFile(QObject *parent)
    : QObject(parent)
    , queue(this, queueHooks(), defaultLimits())
{}

DownloadQueue::Limits DownloadFile::defaultLimits()
{
    DownloadQueue::Limits limits;
    // Two or three small files: one at a time keeps the name label readable
    // and costs a round trip at most.
    limits.inFlight = 1;
    // A list is small and every start waits for it: three tries of 10 s of
    // silence each report a silent server within 45 s, where the 30 s of a
    // patch file would take minutes.
    limits.stallTimeoutMs = 10000;
    limits.sizeCap = PATCHER_LIST_SIZE_CAP;
    limits.lengthRequired = true;
    return limits;
}

void DownloadFile::setLimits(const DownloadQueue::Limits &limits)
{
    queue.setLimits(limits);
}

DownloadQueue::Hooks DownloadFile::queueHooks()
{
    DownloadQueue::Hooks hooks;
    hooks.localPathFor = &DownloadFile::localPathFor;
    hooks.localFileFor = [](const QUrl &url) {
        return QFile::encodeName(localPathFor(url)).toStdString();
    };
    hooks.connectReply = [this](QNetworkReply *reply) {
        DownloadQueue::connectReplyTo(reply, this);
    };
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
    queue.downloadProgress(sender(), bytesReceived, bytesTotal);
}

void DownloadFile::downloadFinished()
{
    if (const auto *reply = qobject_cast<const QNetworkReply *>(sender()))
        lastAnswerStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    queue.downloadFinished(sender());
}

void DownloadFile::downloadReadyRead()
{
    queue.downloadReadyRead(sender());
}
