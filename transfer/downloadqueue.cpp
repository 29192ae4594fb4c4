#include "transfer/downloadqueue.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>

#include "transfer/ratetext.h"
#include "verify/replacementfile.h"
#include "verify/safepath.h"
#include "verify/sha256stream.h"

namespace {

// Without a limit Qt's network thread queues whole bodies in memory when the
// disk is slower than the link; 256 KiB per reply keeps the pipe full.
constexpr qint64 readBufferSize = 256 * 1024;
// The window shows progress at most this often: about 30 times a second.
constexpr qint64 progressIntervalMs = 33;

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

// Failures that may pass by themselves and are worth another try.
bool isTransient(QNetworkReply::NetworkError error, int status)
{
    if (status >= 500 || status == 408 || status == 429)
        return true;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

qint64 headerBytes(const QNetworkReply *reply)
{
    qint64 size = 0;
    for (const QNetworkReply::RawHeaderPair &header : reply->rawHeaderPairs())
        size += header.first.size() + header.second.size() + 4; // ": " and CR LF
    return size;
}

// A validator that makes If-Range safe: a strong ETag, else Last-Modified
// (RFC 9110, 13.1.5). Weak ETags can't be used there.
QByteArray rangeValidator(const QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return reply->rawHeader("Last-Modified").trimmed();
}

// "bytes 100-199/200" -> 100; -1 when it isn't that form.
qint64 contentRangeStart(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return -1;
    bool ok = false;
    const qint64 start = text.mid(6, text.indexOf('-') - 6).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'g', 4) + QStringLiteral(" MiB");
}

} // namespace

struct DownloadQueue::Transfer
{
    enum class State {
        Waiting,      // not started
        Hashing,      // a part from an earlier try is being hashed
        Running,      // a request is in flight
        RetryPending, // waiting to try again
        Done,         // outcome known, file in place or discarded
    };
    enum class Outcome {
        None,
        OpenProblem, // the save file could not be opened: no request
        Refused,     // a link or special file: no request
        Succeeded,
        Failed,
        Redirected,
    };

    Entry entry;
    // Round robin by start order spreads neighbours over the managers.
    std::size_t manager = 0;
    QString localPath;
    std::string localFile;
    State state = State::Waiting;
    bool announced = false;

    QNetworkReply *reply = nullptr;
    std::unique_ptr<ReplacementFile> file;
    Sha256Stream hash;
    std::atomic<bool> stopHashing{false};
    bool hasResumeNote = false;
    qint64 resumeFrom = 0;
    qint64 expectedSize = -1;
    int attempt = 0;
    bool headersChecked = false;
    bool discardBody = false;

    // A failure that this side caused with abort().
    FailureKind abortKind = FailureKind::None;
    QString abortReason;
    bool abortTransient = false;

    QElapsedTimer sinceRequest;
    QElapsedTimer sinceActivity;
    QElapsedTimer sinceRateWindow;
    qint64 rateWindowReceived = 0;
    QElapsedTimer sinceProgressReport;
    qint64 finishedMs = -1;
    qint64 tryReceived = 0;
    qint64 received = 0;
    qint64 total = -1;
    bool progressSeen = false;
    qint64 reportedReceived = -1;
    qint64 reportedTotal = -1;

    Outcome outcome = Outcome::None;
    FailureKind failureKind = FailureKind::None;
    QString reason;
    int redirectStatus = 0;
    QUrl redirectTarget;
    std::string digest;
};

DownloadQueue::DownloadQueue(QObject *owner, Hooks hooks, const Limits &limits)
    : owner(owner)
    , hooks(std::move(hooks))
{
    setLimits(limits);
    stallWatch.callOnTimeout([this] { checkStalls(); });
    // The window owns the downloaders but is destroyed only after the event
    // loop has ended: their transfers end as soon as the application quits.
    if (QCoreApplication *application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, owner, [this] { abandon(); });
}

DownloadQueue::~DownloadQueue()
{
    abandon();
}

void DownloadQueue::setLimits(const Limits &newLimits)
{
    currentLimits = newLimits;
    if (currentLimits.inFlight < 1)
        currentLimits.inFlight = 1;
    const std::size_t wanted = std::size_t((currentLimits.inFlight + 5) / 6);
    while (managers.size() < wanted) {
        auto manager = std::make_unique<QNetworkAccessManager>();
        // Redirects are reported, never followed, whatever the Qt default is.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        managers.push_back(std::move(manager));
    }
    int shortest = currentLimits.stallTimeoutMs;
    if (currentLimits.rateWindowMs > 0)
        shortest = qMin(shortest, currentLimits.rateWindowMs);
    stallWatch.setInterval(qBound(10, shortest / 4, 1000));
}

void DownloadQueue::append(const QStringList &urls)
{
    for (const QString &text : urls) {
        auto transfer = std::make_unique<Transfer>();
        transfer->entry = {QUrl::fromEncoded(text.toLocal8Bit(), QUrl::TolerantMode), text};
        // A queue that is already running picks the new entries up itself.
        if (!running) {
            running = true;
            firstFailureKind = FailureKind::None;
            firstFailureReason.clear();
            firstFailureLocalPath.clear();
            QTimer::singleShot(0, owner, [this] { startNextDownload(); });
        }
        transfers.push_back(std::move(transfer));
    }
    if (urls.isEmpty() && !running)
        QTimer::singleShot(0, owner, [this] { hooks.nothingQueued(); });
}

void DownloadQueue::startNextDownload()
{
    fillPipeline();
    reportInOrder();
}

void DownloadQueue::fillPipeline()
{
    while (active < currentLimits.inFlight && nextToStart < transfers.size())
        prepare(*transfers[nextToStart++]);
}

void DownloadQueue::prepare(Transfer &transfer)
{
    transfer.manager = nextToStart;
    transfer.localPath = hooks.localPathFor(transfer.entry.url);
    transfer.localFile = hooks.localFileFor(transfer.entry.url);
    transfer.failureKind = FailureKind::LocalFile;
    if (!isSafeRelativePath(transfer.localFile)) {
        transfer.outcome = Transfer::Outcome::OpenProblem;
        transfer.reason = QStringLiteral("The path leads outside the current directory");
        transfer.state = Transfer::State::Done;
        return;
    }
    if (!openFile(transfer)) {
        transfer.state = Transfer::State::Done;
        return;
    }
    transfer.failureKind = FailureKind::None;
    ++active;
    beginTry(transfer);
}

bool DownloadQueue::openFile(Transfer &transfer)
{
    transfer.file = std::make_unique<ReplacementFile>();
    if (transfer.file->open(transfer.localFile, currentLimits.resumeThreshold >= 0)) {
        transfer.hasResumeNote = transfer.file->size() > 0;
        return true;
    }
    const QString why = QString::fromLocal8Bit(transfer.file->errorString().c_str());
    switch (transfer.file->failure()) {
    case ReplacementFile::Failure::Link:
        transfer.outcome = Transfer::Outcome::Refused;
        transfer.reason = QStringLiteral("%1 lies behind a link; links are never followed")
                              .arg(transfer.localPath);
        break;
    case ReplacementFile::Failure::NotRegular:
        transfer.outcome = Transfer::Outcome::Refused;
        transfer.reason =
            QStringLiteral("%1 is not a regular file: %2").arg(transfer.localPath, why);
        break;
    default:
        transfer.outcome = Transfer::Outcome::OpenProblem;
        transfer.reason = why;
        break;
    }
    transfer.file.reset();
    return false;
}

void DownloadQueue::beginTry(Transfer &transfer)
{
    transfer.hash.reset();
    if (transfer.file->size() == 0) {
        issueRequest(transfer);
        return;
    }
    // The part of an earlier try goes into the digest first, off the window's
    // thread; the rest then streams in behind it.
    transfer.state = Transfer::State::Hashing;
    QPointer<QObject> guard(owner);
    Transfer *pointer = &transfer;
    QThreadPool::globalInstance()->start([this, guard, pointer] {
        Sha256Stream hash;
        const bool read = pointer->file->readBack([&](const char *data, std::size_t size) {
            hash.add(data, size);
            return !pointer->stopHashing.load();
        });
        if (pointer->stopHashing.load() || !guard)
            return;
        QMetaObject::invokeMethod(guard, [this, pointer, hash, read] {
            if (pointer->state != Transfer::State::Hashing)
                return;
            pointer->hash = hash;
            if (!read && pointer->file->restart()) {
                pointer->hasResumeNote = false;
                pointer->hash.reset();
            }
            issueRequest(*pointer);
        });
    });
}

QNetworkAccessManager &DownloadQueue::managerFor(const Transfer &transfer)
{
    return *managers[transfer.manager % managers.size()];
}

void DownloadQueue::issueRequest(Transfer &transfer)
{
    QNetworkRequest request(transfer.entry.url);
    // Qt would ask for gzip and inflate it in memory: a small answer could
    // take gigabytes. Only the bytes as they are count.
    request.setRawHeader("Accept-Encoding", "identity");
    if (transfer.entry.url.scheme() == QLatin1String("https"))
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    transfer.resumeFrom = transfer.file->size();
    if (transfer.resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(transfer.resumeFrom) + '-');
        request.setRawHeader("If-Range", QByteArray::fromStdString(transfer.file->resumeNote()));
    }

    transfer.attempt += 1;
    transfer.headersChecked = false;
    transfer.discardBody = false;
    transfer.abortKind = FailureKind::None;
    transfer.abortReason.clear();
    transfer.abortTransient = false;
    transfer.tryReceived = 0;
    transfer.finishedMs = -1;
    transfer.state = Transfer::State::Running;

    QNetworkReply *reply = managerFor(transfer).get(request);
    transfer.reply = reply;
    byReply.insert(reply, &transfer);
    reply->setReadBufferSize(readBufferSize);
    hooks.connectReply(reply);
    Transfer *pointer = &transfer;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, owner, [this, pointer] {
        noteActivity(*pointer);
        checkHeaders(*pointer);
    });
    QObject::connect(reply, &QNetworkReply::encrypted, owner,
                     [this, pointer] { noteActivity(*pointer); });
    transfer.sinceRequest.start();
    transfer.sinceActivity.start();
    transfer.sinceRateWindow.start();
    transfer.rateWindowReceived = 0;
    if (!stallWatch.isActive())
        stallWatch.start();
}

DownloadQueue::Transfer *DownloadQueue::transferOf(QObject *reply)
{
    return byReply.value(reply, nullptr);
}

void DownloadQueue::noteActivity(Transfer &transfer)
{
    transfer.sinceActivity.restart();
}

QString DownloadQueue::stallText(const Transfer &transfer) const
{
    const double seconds = currentLimits.stallTimeoutMs / 1000.0;
    // Qt says nothing until the header block has ended: a server that is
    // silent and one whose header block never ends look alike here.
    if (!transfer.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return QStringLiteral("The server sent no complete answer header within %1 s").arg(seconds);
    return QStringLiteral("The server sent nothing for %1 s").arg(seconds);
}

void DownloadQueue::checkStalls()
{
    for (const std::unique_ptr<Transfer> &pointer : transfers) {
        Transfer &transfer = *pointer;
        if (transfer.state != Transfer::State::Running || !transfer.reply)
            continue;
        if (transfer.sinceActivity.elapsed() >= currentLimits.stallTimeoutMs) {
            stopTransfer(transfer, FailureKind::Unreachable, stallText(transfer), true);
            continue;
        }
        if (currentLimits.rateWindowMs <= 0)
            continue;
        const qint64 windowMs = transfer.sinceRateWindow.elapsed();
        if (windowMs < currentLimits.rateWindowMs)
            continue;
        const qint64 bytes = transfer.tryReceived - transfer.rateWindowReceived;
        if (bytes * 1000 < currentLimits.minimumRate * windowMs) {
            stopTransfer(transfer, FailureKind::Unreachable,
                         QStringLiteral("The server sent %1 bytes in %2 s, less than %3 bytes/sec")
                             .arg(bytes)
                             .arg(windowMs / 1000.0)
                             .arg(currentLimits.minimumRate),
                         true);
            continue;
        }
        transfer.sinceRateWindow.restart();
        transfer.rateWindowReceived = transfer.tryReceived;
    }
    if (active == 0)
        stallWatch.stop();
}

void DownloadQueue::checkHeaders(Transfer &transfer)
{
    if (transfer.headersChecked || transfer.state != Transfer::State::Running)
        return;
    transfer.headersChecked = true;
    QNetworkReply *reply = transfer.reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (headerBytes(reply) > currentLimits.headerCap)
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("The server's answer headers exceed %1 KiB")
                                .arg(currentLimits.headerCap / 1024));
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("The server sent %1 compressed (%2); only plain "
                                           "transfers are accepted")
                                .arg(transfer.localPath, QString::fromLatin1(encoding)));
    if (hasConflictingLengths(reply))
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("The server sent conflicting Content-Length headers"));
    if (status >= 400 || isRedirectStatus(status)) {
        // Error pages and redirects are reported when the reply ends; their
        // bodies are nobody's file.
        transfer.discardBody = true;
        return;
    }

    // A list is whole only as the plain answer to a plain request.
    if (currentLimits.lengthRequired && status != 200)
        return stopTransfer(
            transfer, FailureKind::Damaged,
            QStringLiteral("The server answered %1 with status %2 instead of the file")
                .arg(transfer.localPath)
                .arg(status));

    if (transfer.resumeFrom > 0 && status == 206) {
        if (contentRangeStart(reply->rawHeader("Content-Range")) != transfer.resumeFrom) {
            transfer.file->restart();
            transfer.hasResumeNote = false;
            transfer.hash.reset();
            transfer.resumeFrom = 0;
            return stopTransfer(
                transfer, FailureKind::Damaged,
                QStringLiteral("The server sent the wrong part of %1").arg(transfer.localPath),
                true);
        }
    } else if (status == 206) {
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("The server sent a part of %1 that was not asked for")
                                .arg(transfer.localPath));
    } else if (transfer.resumeFrom > 0) {
        // The server ignored the range, or the file changed: all of it comes.
        if (!transfer.file->restart())
            return stopTransfer(transfer, FailureKind::LocalFile,
                                QString::fromLocal8Bit(transfer.file->errorString().c_str()));
        transfer.hasResumeNote = false;
        transfer.hash.reset();
        transfer.resumeFrom = 0;
    }

    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool chunked = reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    if (currentLimits.lengthRequired && !length.isValid() && !chunked)
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("The server did not say how long %1 is, so it cannot "
                                           "be known to be whole")
                                .arg(transfer.localPath));
    if (length.isValid())
        transfer.expectedSize = transfer.resumeFrom + length.toLongLong();
    if (currentLimits.sizeCap >= 0 && transfer.expectedSize > currentLimits.sizeCap)
        return stopTransfer(transfer, FailureKind::Damaged,
                            QStringLiteral("%1 is larger than %2")
                                .arg(transfer.localPath, mebibytes(currentLimits.sizeCap)));

    if (currentLimits.resumeThreshold >= 0 &&
        transfer.expectedSize >= currentLimits.resumeThreshold) {
        const QByteArray validator = rangeValidator(reply);
        if (!validator.isEmpty() && transfer.file->setResumeNote(validator.toStdString()))
            transfer.hasResumeNote = true;
    }
}

void DownloadQueue::stopTransfer(Transfer &transfer, FailureKind kind, const QString &reason,
                                 bool transient)
{
    if (transfer.state != Transfer::State::Running || !transfer.reply)
        return;
    transfer.abortKind = kind;
    transfer.abortReason = reason;
    transfer.abortTransient = transient;
    // abort() ends the reply at once, through downloadFinished(): the caller
    // must not touch the transfer after this.
    if (!transfer.reply->isFinished())
        transfer.reply->abort();
}

void DownloadQueue::downloadReadyRead(QObject *reply)
{
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;
    noteActivity(*transfer);
    checkHeaders(*transfer);
    if (transfer->state == Transfer::State::Running && transfer->abortKind == FailureKind::None)
        storeBody(*transfer, transfer->reply);
}

bool DownloadQueue::storeBody(Transfer &transfer, QNetworkReply *reply)
{
    const QByteArray data = reply->readAll();
    if (transfer.discardBody || data.isEmpty())
        return true;
    if (currentLimits.sizeCap >= 0 && transfer.file->size() + data.size() > currentLimits.sizeCap) {
        stopTransfer(transfer, FailureKind::Damaged,
                     QStringLiteral("%1 is larger than %2")
                         .arg(transfer.localPath, mebibytes(currentLimits.sizeCap)));
        return false;
    }
    if (!transfer.file->write(data.constData(), std::size_t(data.size()))) {
        stopTransfer(transfer, FailureKind::LocalFile,
                     QStringLiteral("Cannot write %1: %2")
                         .arg(transfer.localPath,
                              QString::fromLocal8Bit(transfer.file->errorString().c_str())));
        return false;
    }
    transfer.hash.add(data.constData(), std::size_t(data.size()));
    return true;
}

void DownloadQueue::downloadProgress(QObject *reply, qint64 bytesReceived, qint64 bytesTotal)
{
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;
    noteActivity(*transfer);
    transfer->tryReceived = bytesReceived;
    transfer->received = transfer->resumeFrom + bytesReceived;
    transfer->total = bytesTotal < 0 ? -1 : transfer->resumeFrom + bytesTotal;
    transfer->progressSeen = true;
    if (transfer->announced)
        emitProgress(*transfer, false);
}

void DownloadQueue::downloadFinished(QObject *reply)
{
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;
    QNetworkReply *network = transfer->reply;
    transfer->finishedMs = transfer->sinceRequest.elapsed();
    const bool answered = network->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (transfer->abortKind == FailureKind::None && answered) {
        checkHeaders(*transfer); // an answer without body never said readyRead
        if (transfer->abortKind == FailureKind::None && network->bytesAvailable() > 0)
            storeBody(*transfer, network);
    }
    byReply.remove(reply);
    // The reply may still emit while it unwinds; it is done with us.
    network->disconnect(owner);
    network->deleteLater();
    transfer->reply = nullptr;

    const int status = network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (transfer->abortKind == FailureKind::None && status == 416 && transfer->resumeFrom > 0) {
        fetchWholeFile(*transfer);
    } else if (transfer->abortKind != FailureKind::None) {
        retryOrFail(*transfer, transfer->abortKind, transfer->abortReason,
                    transfer->abortTransient);
    } else if (network->error() != QNetworkReply::NoError) {
        // Only an error status is the server's answer; a body that broke off
        // after a 200 is a connection that failed.
        retryOrFail(*transfer, status >= 400 ? FailureKind::Refused : FailureKind::Unreachable,
                    network->errorString(), isTransient(network->error(), status));
    } else if (isRedirectStatus(status)) {
        transfer->outcome = Transfer::Outcome::Redirected;
        transfer->failureKind = FailureKind::Refused;
        transfer->redirectStatus = status;
        transfer->redirectTarget =
            network->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        keepOrDiscardPart(*transfer);
        transfer->file.reset();
        transfer->state = Transfer::State::Done;
        --active;
    } else {
        finishBody(*transfer);
    }
    fillPipeline();
    reportInOrder();
}

void DownloadQueue::finishBody(Transfer &transfer)
{
    const std::string digest = transfer.hash.digestText();
    const QString rejection =
        hooks.checkBody ? hooks.checkBody(transfer.entry, transfer.localPath, digest) : QString();
    if (!rejection.isEmpty()) {
        transfer.file->discard();
        settleFailure(transfer, FailureKind::Damaged, rejection);
        return;
    }
    if (!transfer.file->commit()) {
        settleFailure(transfer, FailureKind::LocalFile,
                      QStringLiteral("Cannot put %1 in place: %2")
                          .arg(transfer.localPath,
                               QString::fromLocal8Bit(transfer.file->errorString().c_str())));
        return;
    }
    transfer.digest = digest;
    transfer.outcome = Transfer::Outcome::Succeeded;
    transfer.state = Transfer::State::Done;
    transfer.file.reset();
    --active;
}

void DownloadQueue::settleFailure(Transfer &transfer, FailureKind kind, const QString &reason)
{
    transfer.outcome = Transfer::Outcome::Failed;
    transfer.failureKind = kind;
    transfer.reason = reason;
    transfer.state = Transfer::State::Done;
    --active;
}

void DownloadQueue::retryOrFail(Transfer &transfer, FailureKind kind, const QString &reason,
                                bool transient)
{
    // A failure of the server or the connection proves nothing about the
    // part: an answer that did (the wrong range, the whole file) has emptied
    // it already. A write that failed here leaves bytes nobody vouches for.
    if (kind == FailureKind::LocalFile && transfer.file)
        transfer.file->discard();
    else
        keepOrDiscardPart(transfer);
    transfer.file.reset();
    if (!transient || transfer.attempt > currentLimits.retries) {
        settleFailure(transfer, kind, reason);
        return;
    }
    transfer.state = Transfer::State::RetryPending;
    const int delay = currentLimits.retryDelayMs << (transfer.attempt - 1);
    Transfer *pointer = &transfer;
    QTimer::singleShot(delay, owner, [this, pointer] {
        if (pointer->state != Transfer::State::RetryPending)
            return;
        if (!openFile(*pointer)) {
            settleFailure(*pointer, FailureKind::LocalFile, pointer->reason);
            pointer->outcome = Transfer::Outcome::Failed;
            fillPipeline();
            reportInOrder();
            return;
        }
        beginTry(*pointer);
    });
}

void DownloadQueue::keepOrDiscardPart(Transfer &transfer)
{
    if (!transfer.file)
        return;
    // The note is written only for a file big enough to resume, or came with
    // a part kept before: it decides, not the headers of this try, which may
    // never have arrived (a 503, a reset, a time-out).
    if (transfer.hasResumeNote && transfer.file->size() > 0)
        transfer.file->keep();
    else
        transfer.file->discard();
}

void DownloadQueue::fetchWholeFile(Transfer &transfer)
{
    // 416: the part is at least as long as the file the server has now, so
    // it cannot be continued. The whole file is asked for at once, as the
    // same try.
    if (!transfer.file->restart()) {
        settleFailure(transfer, FailureKind::LocalFile,
                      QStringLiteral("Cannot write %1: %2")
                          .arg(transfer.localPath,
                               QString::fromLocal8Bit(transfer.file->errorString().c_str())));
        transfer.file->discard();
        transfer.file.reset();
        return;
    }
    transfer.hasResumeNote = false;
    transfer.hash.reset();
    transfer.attempt -= 1;
    issueRequest(transfer);
}

void DownloadQueue::reportInOrder()
{
    while (nextToReport < transfers.size()) {
        Transfer &transfer = *transfers[nextToReport];
        if (transfer.state == Transfer::State::Waiting)
            return; // not started yet: the pipeline is full
        if (!transfer.announced)
            announce(transfer);
        if (transfer.state != Transfer::State::Done) {
            emitProgress(transfer, true);
            return;
        }
        ++nextToReport;
        reportOutcome(transfer);
        fillPipeline();
    }
    if (running && nextToReport == transfers.size()) {
        running = false;
        stallWatch.stop();
        hooks.drained();
    }
}

void DownloadQueue::announce(Transfer &transfer)
{
    transfer.announced = true;
    hooks.entryStarted(transfer.localPath);
    if (transfer.outcome == Transfer::Outcome::OpenProblem ||
        transfer.outcome == Transfer::Outcome::Refused)
        return;
    printLine(stdout, "Downloading %s...\n", transfer.entry.url.toEncoded().constData());
}

void DownloadQueue::reportOutcome(Transfer &transfer)
{
    if (transfer.failureKind != FailureKind::None && firstFailureKind == FailureKind::None) {
        firstFailureKind = transfer.failureKind;
        firstFailureReason = transfer.reason;
        firstFailureLocalPath = transfer.localPath;
    }
    switch (transfer.outcome) {
    case Transfer::Outcome::None:
        break;
    case Transfer::Outcome::OpenProblem:
        printLine(stderr, "Problem opening save file '%s' for download '%s': %s\n",
                  transfer.localPath.toLocal8Bit().constData(),
                  transfer.entry.url.toEncoded().constData(),
                  transfer.reason.toLocal8Bit().constData());
        break;
    case Transfer::Outcome::Refused:
        printLine(stderr, "Failed: %s\n", transfer.reason.toLocal8Bit().constData());
        break;
    case Transfer::Outcome::Failed:
        emitProgress(transfer, true);
        printLine(stderr, "Failed: %s\n", transfer.reason.toLocal8Bit().constData());
        break;
    case Transfer::Outcome::Redirected:
        emitProgress(transfer, true);
        logRedirect(transfer);
        break;
    case Transfer::Outcome::Succeeded:
        emitProgress(transfer, true);
        printLine(stdout, "Succeeded.\n");
        if (hooks.succeeded)
            hooks.succeeded(transfer.entry, transfer.localFile, transfer.digest);
        break;
    }
}

void DownloadQueue::emitProgress(Transfer &transfer, bool force)
{
    if (!transfer.progressSeen)
        return;
    if (transfer.received == transfer.reportedReceived && transfer.total == transfer.reportedTotal)
        return;
    const bool complete = transfer.received == transfer.total;
    if (!force && !complete && transfer.sinceProgressReport.isValid() &&
        transfer.sinceProgressReport.elapsed() < progressIntervalMs)
        return;
    transfer.sinceProgressReport.start();
    transfer.reportedReceived = transfer.received;
    transfer.reportedTotal = transfer.total;
    const qint64 elapsed =
        transfer.finishedMs >= 0 ? transfer.finishedMs : transfer.sinceRequest.elapsed();
    hooks.progress(transfer.received, transfer.total, rateText(transfer.tryReceived, elapsed));
}

void DownloadQueue::abandon()
{
    for (const std::unique_ptr<Transfer> &transfer : transfers) {
        switch (transfer->state) {
        case Transfer::State::Running:
            byReply.remove(transfer->reply);
            transfer->reply->disconnect(owner);
            transfer->reply->abort();
            delete transfer->reply;
            transfer->reply = nullptr;
            keepOrDiscardPart(*transfer);
            break;
        case Transfer::State::RetryPending:
            keepOrDiscardPart(*transfer);
            break;
        case Transfer::State::Hashing:
            // The hashing thread still reads the part: it stops at its next
            // block, and the part is kept below once it has.
            transfer->stopHashing = true;
            break;
        case Transfer::State::Waiting:
        case Transfer::State::Done:
            break;
        }
        if (transfer->state != Transfer::State::Done && transfer->state != Transfer::State::Hashing)
            transfer->state = Transfer::State::Done;
    }
    active = 0;
    stallWatch.stop();
    QThreadPool::globalInstance()->waitForDone();
    // Left to the destructor, the part being re-read would be discarded.
    for (const std::unique_ptr<Transfer> &transfer : transfers) {
        if (transfer->state != Transfer::State::Hashing)
            continue;
        keepOrDiscardPart(*transfer);
        transfer->file.reset();
        transfer->state = Transfer::State::Done;
    }
}

void DownloadQueue::logRedirect(const Transfer &transfer) const
{
    const QUrl &requestUrl = transfer.entry.url;
    printLine(stderr, "Request: %s was redirected with code: %d\n",
              requestUrl.toDisplayString().toLocal8Bit().constData(), transfer.redirectStatus);
    // Qt sets an empty target for an answer without Location; that would be
    // reported as a redirect to the request itself.
    QUrl targetUrl = transfer.redirectTarget;
    if (targetUrl.isEmpty())
        return;
    if (targetUrl.isRelative())
        targetUrl = requestUrl.resolved(targetUrl);
    printLine(stderr, "Redirected to: %s\n", targetUrl.toDisplayString().toLocal8Bit().constData());
}
