#include "transfer/downloadfile.h"

#include <QFile>
#include <QUrl>

DownloadFile::DownloadFile(QObject *parent)
    : QObject(parent)
    , queue(defaultLimits())
{
    connect(&queue, &DownloadQueue::entryStarted, this, &DownloadFile::updateProgressLabel);
    connect(&queue, &DownloadQueue::progress, this, &DownloadFile::updateProgress);
    connect(&queue, &DownloadQueue::entryReported, this,
            [this](const DownloadQueue::Entry &, const TransferResult &result) {
                lastAnswerStatus = result.httpStatus;
            });
    connect(&queue, &DownloadQueue::drained, this, &DownloadFile::finished);
    connect(&queue, &DownloadQueue::nothingQueued, this, &DownloadFile::finished);
}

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

void DownloadFile::append(const QStringList &urls)
{
    std::vector<DownloadQueue::Entry> entries;
    entries.reserve(std::size_t(urls.size()));
    for (const QString &text : urls) {
        DownloadQueue::Entry entry;
        entry.url = DownloadQueue::urlFromText(text);
        entry.localPath = localPathFor(entry.url);
        entry.localFile = QFile::encodeName(entry.localPath).toStdString();
        entries.push_back(std::move(entry));
    }
    queue.append(entries);
}

QString DownloadFile::localPathFor(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = path.section(QLatin1Char('/'), -1, -1);
    return name.isEmpty() ? QStringLiteral("download") : name;
}

void DownloadFile::startNextDownload() {}

void DownloadFile::downloadProgress(qint64, qint64) {}

void DownloadFile::downloadFinished() {}

void DownloadFile::downloadReadyRead() {}
