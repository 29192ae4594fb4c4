#include "transfer/deltatransfer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "transfer/httpanswer.h"
#include "verify/filechunks.h"
#include "verify/replacementfile.h"

namespace {

// Progress from the scan reaches the window at most once per this many bytes.
constexpr std::uint64_t progressStep = 8 * 1024 * 1024;
// As the whole-file transfers: a server silent this long is given up on.
constexpr int silenceTimeoutMs = 30000;

// "2,044.1 MiB"
QString mebibyteText(std::uint64_t bytes)
{
    // Grouped by hand: the console line is the same in every locale.
    QString number = QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
    for (int at = number.indexOf(QLatin1Char('.')) - 3; at > 0; at -= 3)
        number.insert(at, QLatin1Char(','));
    return number + QStringLiteral(" MiB");
}

// The answer's status, or 0 when none came (a network failure).
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

QString DeltaTransfer::Result::reuseLine() const
{
    return QStringLiteral("Reused %1 of %2 from the installed file; fetched %3 in %4 range%5.")
        .arg(mebibyteText(reusedBytes), mebibyteText(fileSize), mebibyteText(fetchedBytes))
        .arg(ranges)
        .arg(ranges == 1 ? QString() : QStringLiteral("s"));
}

std::string DeltaTransfer::resumeNoteFor(const std::string &digest)
{
    return "delta " + digest;
}

std::int64_t DeltaTransfer::indexSizeCap(std::int64_t fileSize)
{
    return fileSize / 64 + 64 * 1024;
}

DeltaTransfer::DeltaTransfer(QNetworkAccessManager *network, Request request, QObject *parent)
    : QObject(parent)
    , network(network)
    , request(std::move(request))
{
    qRegisterMetaType<DeltaTransfer::Result>();
}

DeltaTransfer::~DeltaTransfer()
{
    stopWork();
    if (!ended)
        keepAssembledStart();
}

void DeltaTransfer::start()
{
    QTimer::singleShot(0, this, &DeltaTransfer::fetchIndex);
}

void DeltaTransfer::abort()
{
    interrupt(QStringLiteral("stopped"));
}

QNetworkReply *DeltaTransfer::get(const QUrl &url, const QByteArray &range)
{
    QNetworkRequest httpRequest(url);
    httpRequest.setRawHeader("Accept-Encoding", "identity");
    // A redirect is a surprise like any other: the whole download reports it.
    httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    httpRequest.setTransferTimeout(silenceTimeoutMs);
    if (!range.isEmpty())
        httpRequest.setRawHeader("Range", range);
    return network->get(httpRequest);
}

void DeltaTransfer::fetchIndex()
{
    if (ended)
        return;
    if (!request.target || !request.target->isOpen()) {
        fallBack(QStringLiteral("no temporary file to assemble in"));
        return;
    }
    const std::int64_t cap = indexSizeCap(request.size >= 0 ? request.size : 0);
    indexReply = get(request.indexUrl, {});
    connect(indexReply, &QNetworkReply::readyRead, this, [this, cap] {
        indexBytes += indexReply->readAll();
        if (request.size >= 0 && indexBytes.size() > cap)
            fallBack(QStringLiteral("the chunk index is too large"));
    });
    connect(indexReply, &QNetworkReply::finished, this, &DeltaTransfer::onIndexFinished);
}

void DeltaTransfer::onIndexFinished()
{
    QNetworkReply *reply = std::exchange(indexReply, nullptr);
    reply->deleteLater();
    if (ended)
        return;
    indexBytes += reply->readAll();
    const int status = statusOf(reply);
    if (request.size >= 0 && indexBytes.size() > indexSizeCap(request.size)) {
        fallBack(QStringLiteral("the chunk index is too large"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fallBack(status == 404 ? QStringLiteral("no chunk index on the server")
                               : QStringLiteral("the chunk index could not be fetched: ") +
                                     reply->errorString());
        return;
    }
    std::string error;
    if (!ChunkIndex::parse(std::string_view(indexBytes.constData(), std::size_t(indexBytes.size())),
                           &index, &error)) {
        fallBack(QStringLiteral("the chunk index is damaged: ") + QString::fromStdString(error));
        return;
    }
    // An accepted index writes back to the same bytes: its size is what came.
    const std::int64_t indexSize = indexBytes.size();
    indexBytes = QByteArray();
    if (Sha256Stream::hexText(index.fileDigest.data()) != request.digest) {
        fallBack(QStringLiteral("the chunk index names another file"));
        return;
    }
    if (request.size >= 0 && index.fileSize != std::uint64_t(request.size)) {
        fallBack(QStringLiteral("the chunk index has another size"));
        return;
    }
    if (request.size < 0 && indexSize > indexSizeCap(std::int64_t(index.fileSize))) {
        fallBack(QStringLiteral("the chunk index is too large"));
        return;
    }
    outcome.fileSize = index.fileSize;
    scanOldFile();
}

void DeltaTransfer::scanOldFile()
{
    part = std::make_unique<DeltaPart>(request.target, index, resumeNoteFor(request.digest));
    worker = std::thread([this] {
        const std::uint64_t kept = part->checkKept(stopWorker);
        if (!stopWorker && part->prepare(kept)) {
            postedBytes = kept;
            postProgress();
            FileChunks old = chunkFileExpecting(
                request.oldPath.c_str(), index.parameters, index.chunks,
                [this] { return stopWorker.load() || part->failed(); },
                [this](const Chunk &chunk, const char *bytes) {
                    return placeOldChunk(chunk, bytes);
                });
            oldChunks = std::move(old.chunks);
            oldScanComplete = old.complete && !part->failed();
        }
        QMetaObject::invokeMethod(this, &DeltaTransfer::onScanFinished, Qt::QueuedConnection);
    });
}

// On the worker, for each chunk of the old file.
std::size_t DeltaTransfer::placeOldChunk(const Chunk &chunk, const char *bytes)
{
    const std::size_t next = part->placeFound(chunk, bytes);
    if (part->placedBytes() - postedBytes >= progressStep) {
        postedBytes = part->placedBytes();
        postProgress();
    }
    return next;
}

// From the worker: queued, so the values arrive in order and after nothing
// the window thread emits itself.
void DeltaTransfer::postProgress()
{
    QMetaObject::invokeMethod(
        this,
        [this, bytes = part->placedBytes()] {
            if (!ended)
                emit progress(qint64(bytes), qint64(index.fileSize));
        },
        Qt::QueuedConnection);
}

// Once the worker has handed back: false when the transfer has ended, or
// ends now because the worker could not read or write the part.
bool DeltaTransfer::workerEndedWell()
{
    if (worker.joinable())
        worker.join();
    if (ended)
        return false;
    if (part->failed()) {
        fallBack(QString::fromStdString(part->error()));
        return false;
    }
    return true;
}

void DeltaTransfer::onScanFinished()
{
    if (!workerEndedWell())
        return;
    if (!oldScanComplete) {
        fallBack(QStringLiteral("the installed file could not be read"));
        return;
    }
    plan = planDelta(index, oldChunks);
    oldChunks = std::vector<Chunk>();
    if (!plan.worthIt) {
        fallBack(QStringLiteral("more than half of the file changed"));
        return;
    }

    // Ranges before the kept part are done; one that reaches into it starts
    // after it.
    const std::size_t kept = part->keptChunks();
    std::vector<FetchRange> ranges;
    for (FetchRange range : plan.ranges) {
        const std::size_t end = range.firstChunk + range.chunkCount;
        if (end <= kept)
            continue;
        if (range.firstChunk < kept) {
            range.chunkCount = end - kept;
            range.firstChunk = kept;
            range.length -= index.chunks[kept].offset - range.offset;
            range.offset = index.chunks[kept].offset;
        }
        ranges.push_back(range);
    }
    plan.ranges = std::move(ranges);

    for (std::size_t i = kept; i < index.chunks.size(); ++i) {
        if (plan.copyFrom[i] == DeltaPlan::fetched)
            continue;
        // The plan copies what the scan found, and the scan placed it.
        if (!part->isPlaced(i)) {
            fallBack(QStringLiteral("chunk %1 was not placed from the installed file").arg(i));
            return;
        }
        outcome.reusedBytes += index.chunks[i].length;
    }
    emit progress(qint64(part->placedBytes()), qint64(index.fileSize));
    if (plan.ranges.empty())
        hashTheRest();
    else
        requestMoreRanges();
}

void DeltaTransfer::requestMoreRanges()
{
    while (!ended && inFlight.size() < qMax(1, request.maxInFlight) &&
           nextRange < plan.ranges.size()) {
        auto *pending = new PendingRange;
        pending->range = plan.ranges[nextRange++];
        const std::uint64_t last = pending->range.offset + pending->range.length - 1;
        pending->reply =
            get(request.fileUrl, "bytes=" + QByteArray::number(qulonglong(pending->range.offset)) +
                                     '-' + QByteArray::number(qulonglong(last)));
        inFlight.append(pending);
        ++outcome.ranges;
        connect(pending->reply, &QNetworkReply::readyRead, this, [this, pending] {
            const int status = statusOf(pending->reply);
            if (status != 206) {
                // Not a range (a 200 would bring the whole file): judged at once.
                judgeRangeAnswer(pending, pending->reply, status);
                return;
            }
            pending->body += pending->reply->readAll();
            if (std::uint64_t(pending->body.size()) > pending->range.length)
                fallBack(QStringLiteral("a range came longer than asked for"));
        });
        connect(pending->reply, &QNetworkReply::finished, this, [this, pending] {
            QNetworkReply *reply = std::exchange(pending->reply, nullptr);
            reply->deleteLater();
            if (ended)
                return;
            const int status = statusOf(reply);
            if (status == 206)
                pending->body += reply->readAll();
            judgeRangeAnswer(pending, reply, status);
        });
    }
}

void DeltaTransfer::judgeRangeAnswer(PendingRange *pending, QNetworkReply *reply, int status)
{
    const QByteArray expectedRange =
        "bytes " + QByteArray::number(qulonglong(pending->range.offset)) + '-' +
        QByteArray::number(qulonglong(pending->range.offset + pending->range.length - 1)) + '/' +
        QByteArray::number(qulonglong(index.fileSize));
    if (status == 0 || HttpAnswer::isTransientStatus(status)) {
        interrupt(QStringLiteral("a range could not be fetched: ") + reply->errorString());
    } else if (status == 200) {
        fallBack(QStringLiteral("the server sent the whole file for a range"));
    } else if (status != 206) {
        fallBack(QStringLiteral("a range was answered with status %1").arg(status));
    } else if (reply->rawHeader("Content-Range") != expectedRange) {
        fallBack(QStringLiteral("a range came with a wrong Content-Range"));
    } else if (reply->error() != QNetworkReply::NoError ||
               std::uint64_t(pending->body.size()) != pending->range.length) {
        interrupt(QStringLiteral("a range was cut short: ") + reply->errorString());
    } else {
        outcome.fetchedBytes += pending->range.length;
        placeRange(pending);
    }
}

// Ranges land as they come, in any order: each chunk is checked against its
// digest and written at its place.
void DeltaTransfer::placeRange(PendingRange *pending)
{
    inFlight.removeOne(pending);
    const std::unique_ptr<PendingRange> done(pending);
    const FetchRange &range = pending->range;
    for (std::size_t i = range.firstChunk; i < range.firstChunk + range.chunkCount; ++i) {
        const Chunk &chunk = index.chunks[i];
        const char *data = pending->body.constData() + (chunk.offset - range.offset);
        if (!part->matches(i, data)) {
            fallBack(QStringLiteral("chunk %1 does not match its digest").arg(i));
            return;
        }
        if (!part->place(i, data)) {
            fallBack(QString::fromStdString(request.target->errorString()));
            return;
        }
    }
    emit progress(qint64(part->placedBytes()), qint64(index.fileSize));
    if (nextRange < plan.ranges.size())
        requestMoreRanges();
    else if (inFlight.isEmpty())
        hashTheRest();
}

// Every chunk is in the part now: what the whole-file digest has not taken in
// order yet is read back from it, on the worker.
void DeltaTransfer::hashTheRest()
{
    if (part->hashedInOrder()) {
        onHashFinished();
        return;
    }
    worker = std::thread([this] {
        part->hashTheRest(stopWorker);
        QMetaObject::invokeMethod(this, &DeltaTransfer::onHashFinished, Qt::QueuedConnection);
    });
}

void DeltaTransfer::onHashFinished()
{
    if (!workerEndedWell())
        return;
    if (!part->wholeMatches(request.digest)) {
        fallBack(QStringLiteral("the assembled file does not match the patch list"));
        return;
    }
    end(Outcome::Done, QString());
}

void DeltaTransfer::fallBack(const QString &reason)
{
    if (ended)
        return;
    stopWork();
    // The whole download starts from an empty part.
    if (request.target && request.target->isOpen())
        request.target->restart();
    end(Outcome::FallBack, reason);
}

void DeltaTransfer::interrupt(const QString &reason)
{
    if (ended)
        return;
    stopWork();
    keepAssembledStart();
    end(Outcome::Interrupted, reason);
}

// The next try continues after the chunks in place from the start on, as it
// checks them.
void DeltaTransfer::keepAssembledStart()
{
    if (part)
        part->keepAssembledStart();
}

// The worker may be reading or writing the target: it stops within a MiB.
// No reply reaches this object again.
void DeltaTransfer::stopWork()
{
    stopWorker = true;
    if (worker.joinable())
        worker.join();
    for (PendingRange *pending : std::as_const(inFlight)) {
        if (pending->reply) {
            pending->reply->disconnect(this);
            pending->reply->abort();
            pending->reply->deleteLater();
        }
        delete pending;
    }
    inFlight.clear();
    if (indexReply) {
        indexReply->disconnect(this);
        indexReply->abort();
        indexReply->deleteLater();
        indexReply = nullptr;
    }
}

void DeltaTransfer::end(Outcome result, const QString &reason)
{
    if (ended)
        return;
    ended = true;
    stopWork();
    outcome.outcome = result;
    outcome.reason = reason;
    emit finished(outcome);
}
