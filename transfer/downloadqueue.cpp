#include "transfer/downloadqueue.h"

#include <cstdarg>
#include <cstdio>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>

#include "transfer/ratetext.h"
#include "verify/safepath.h"

namespace {

constexpr qint64 readBufferSize = 256 * 1024;

// Console lines are flushed one by one, so that stdout and stderr keep their
// order when both go to one pipe.
void printLine(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

// Two different lengths leave the body's end open (RFC 9112, 6.3); Qt takes
// the first one and would report a cut body as complete.
bool hasConflictingLengths(const QNetworkReply *reply)
{
    const QList<QByteArray> values = reply->rawHeader("Content-Length").split(',');
    for (const QByteArray &value : values)
        if (value.trimmed() != values.first().trimmed())
            return true;
    return false;
}

bool isRedirectStatus(int status)
{
    switch (status) {
    case 301:
    case 302:
    case 303:
    case 305:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

} // namespace

DownloadQueue::DownloadQueue(QObject *owner, Hooks hooks)
    : owner(owner)
    , hooks(std::move(hooks))
{
    // The owner's object tree holds the manager and so every reply in flight.
    network.setParent(owner);
    // Redirects are reported, never followed, whatever the Qt default is.
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DownloadQueue::~DownloadQueue()
{
    // Torn down mid-transfer: the partial file must not stay behind.
    if (activeReply) {
        activeReply->disconnect(owner);
        activeReply->abort();
        delete activeReply;
        activeReply = nullptr;
    }
    if (saveFile.isOpen()) {
        saveFile.close();
        saveFile.remove();
    }
}

void DownloadQueue::append(const QStringList &urls)
{
    for (const QString &text : urls) {
        const QUrl url = QUrl::fromEncoded(text.toLocal8Bit(), QUrl::TolerantMode);
        // A queue that is already running (a transfer in flight, or a start
        // pending) picks the new entries up itself; a second start would run
        // two transfers at once over one save file.
        if (!running) {
            running = true;
            QTimer::singleShot(0, owner, [this] { startNextDownload(); });
        }
        urlQueue.enqueue({url, text});
    }
    if (urls.isEmpty() && !running)
        QTimer::singleShot(0, owner, [this] { hooks.nothingQueued(); });
}

void DownloadQueue::startNextDownload()
{
    if (activeReply)
        return; // the transfer in flight starts the next entry when it ends

    // A save file that cannot be opened leads straight to the next entry,
    // without a request; looping keeps a long run of those off the stack.
    while (!urlQueue.isEmpty()) {
        const Entry entry = urlQueue.dequeue();
        const QString localPath = hooks.localPathFor(entry.url);
        hooks.entryStarted(localPath);
        if (!openSaveFile(entry, localPath))
            continue;
        issueRequest(entry);
        activeEntry = entry;
        activePath = localPath;
        return;
    }
    running = false;
    hooks.drained();
}

bool DownloadQueue::openSaveFile(const Entry &entry, const QString &localPath)
{
    QString error;
    if (!isSafeRelativePath(localPath.toUtf8().toStdString())) {
        error = QStringLiteral("The path leads outside the current directory");
    } else {
        saveFile.setFileName(localPath);
        // Unbuffered: a failed write shows at once, not at a later flush.
        if (saveFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return true;
        error = saveFile.errorString();
    }
    printLine(stderr, "Problem opening save file '%s' for download '%s': %s\n",
              localPath.toLocal8Bit().constData(), entry.url.toEncoded().constData(),
              error.toLocal8Bit().constData());
    return false;
}

void DownloadQueue::issueRequest(const Entry &entry)
{
    writeError.clear();
    activeReply = network.get(QNetworkRequest(entry.url));
    // Without a limit Qt's network thread reads as fast as the socket gives
    // and queues it all in memory when the disk is slower: a 1 GiB file once
    // took 1 GiB of memory. 256 KiB keeps the pipe full and the memory flat.
    activeReply->setReadBufferSize(readBufferSize);
    QObject::connect(activeReply, SIGNAL(downloadProgress(qint64, qint64)), owner,
                     SLOT(downloadProgress(qint64, qint64)));
    QObject::connect(activeReply, SIGNAL(finished()), owner, SLOT(downloadFinished()));
    QObject::connect(activeReply, SIGNAL(readyRead()), owner, SLOT(downloadReadyRead()));
    printLine(stdout, "Downloading %s...\n", entry.url.toEncoded().constData());
    transferTimer.start();
}

void DownloadQueue::downloadReadyRead()
{
    if (!activeReply || storeBody(activeReply))
        return;
    // The rest of the body has nowhere to go. abort() ends the reply at once,
    // through downloadFinished(), so nothing may follow it here.
    activeReply->abort();
}

bool DownloadQueue::storeBody(QNetworkReply *reply)
{
    const QByteArray data = reply->readAll();
    if (!writeError.isEmpty())
        return false;
    if (saveFile.write(data) == data.size())
        return true;
    writeError = saveFile.errorString();
    if (writeError.isEmpty())
        writeError =
            QStringLiteral("Could not write the whole download to %1").arg(saveFile.fileName());
    return false;
}

void DownloadQueue::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    hooks.progress(bytesReceived, bytesTotal, rateText(bytesReceived, transferTimer.elapsed()));
}

void DownloadQueue::downloadFinished()
{
    QNetworkReply *reply = activeReply;
    if (!reply)
        return;
    activeReply = nullptr;
    // The reply may still emit while it unwinds; it is done with us.
    reply->disconnect(owner);

    // A buffered remainder or a failing close loses data just like a failed
    // write does.
    if (writeError.isEmpty() && reply->bytesAvailable() > 0)
        storeBody(reply);
    saveFile.close();
    if (writeError.isEmpty() && saveFile.error() != QFileDevice::NoError)
        writeError = saveFile.errorString();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!writeError.isEmpty()) {
        failTransfer(writeError);
    } else if (reply->error() != QNetworkReply::NoError) {
        failTransfer(reply->errorString());
    } else if (hasConflictingLengths(reply)) {
        failTransfer(QStringLiteral("The server sent conflicting Content-Length headers"));
    } else if (isRedirectStatus(status)) {
        logRedirect(reply, status);
        saveFile.remove();
    } else {
        const QString rejection =
            hooks.checkSaved ? hooks.checkSaved(activeEntry, activePath) : QString();
        if (!rejection.isEmpty()) {
            failTransfer(rejection);
        } else {
            printLine(stdout, "Succeeded.\n");
            if (hooks.succeeded)
                hooks.succeeded();
        }
    }

    reply->deleteLater();
    startNextDownload();
}

void DownloadQueue::failTransfer(const QString &reason)
{
    printLine(stderr, "Failed: %s\n", reason.toLocal8Bit().constData());
    saveFile.remove();
}

void DownloadQueue::logRedirect(QNetworkReply *reply, int statusCode) const
{
    const QUrl requestUrl = reply->request().url();
    printLine(stderr, "Request: %s was redirected with code: %d\n",
              requestUrl.toDisplayString().toLocal8Bit().constData(), statusCode);
    // Qt sets an empty target for an answer without Location; that would be
    // reported as a redirect to the request itself.
    QUrl targetUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (targetUrl.isEmpty())
        return;
    if (targetUrl.isRelative())
        targetUrl = requestUrl.resolved(targetUrl);
    printLine(stderr, "Redirected to: %s\n", targetUrl.toDisplayString().toLocal8Bit().constData());
}
