#include "transfer/deltatransfer.h"

#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "files/replacementfile.h"
#include "transfer/httpanswer.h"
#include "verify/filechunks.h"

namespace {

// Progress from the scan reaches the window at most once per this many bytes.
constexpr std::uint64_t progressStep = 8 * 1024 * 1024;
// The scan wakes the hasher once per this many bytes placed: often enough to
// keep it busy, seldom enough that a hasher that caught up with the scan
// does not take one pool task per chunk.
constexpr std::uint64_t hasherStep = 4 * 1024 * 1024;

// "2,044.1 MiB"
QString mebibyteText(std::uint64_t bytes)
{
    // Grouped by hand: the console line is the same in every locale.
    QString number = QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
    for (int at = number.indexOf(QLatin1Char('.')) - 3; at > 0; at -= 3)
        number.insert(at, QLatin1Char(','));
    return number + QStringLiteral(" MiB");
}

} // namespace

QString DeltaTransfer::Result::reuseLine() const
{
    return QStringLiteral("Reused %1 of %2 from the installed file; fetched %3 in %4 range%5.")
        .arg(mebibyteText(reusedBytes), mebibyteText(fileSize), mebibyteText(fetchedBytes))
        .arg(ranges)
        .arg(ranges == 1 ? QString() : QStringLiteral("s"));
}

QString DeltaTransfer::Result::fallBackLine() const
{
    if (cause.isEmpty())
        return QString();
    return QStringLiteral("Patching by changed bytes failed: %1; downloading the whole file.")
        .arg(cause);
}

std::string DeltaTransfer::resumeNoteFor(const std::string &digest)
{
    return "delta " + digest;
}

DeltaTransfer::DeltaTransfer(QNetworkAccessManager *network, Request request, QObject *parent)
    : QObject(parent)
    , network(network)
    , request(std::move(request))
    , tasks(this->request.pool, [this] { hashPlaced(); })
{
    qRegisterMetaType<DeltaTransfer::Result>();
}

DeltaTransfer::~DeltaTransfer()
{
    stopWork();
    if (!ended)
        keepAssembledStart();
    if (wholeAnswer) {
        wholeAnswer->abort();
        delete wholeAnswer;
    }
}

QNetworkReply *DeltaTransfer::takeWholeAnswer()
{
    return std::exchange(wholeAnswer, nullptr);
}

void DeltaTransfer::start()
{
    QTimer::singleShot(0, this, &DeltaTransfer::fetchIndex);
}

void DeltaTransfer::abort()
{
    interrupt(QStringLiteral("stopped"));
}

void DeltaTransfer::fetchIndex()
{
    if (ended)
        return;
    if (!request.target || !request.target->isOpen()) {
        failHere(QStringLiteral("no temporary file to assemble in"));
        return;
    }
    ChunkIndexFetch::Request ask;
    ask.url = request.indexUrl;
    ask.digest = request.digest;
    ask.size = request.size;
    ask.oldPath = request.oldPath;
    ask.partBytes = request.target->size();
    ask.limits = transferLimits;
    indexFetch = new ChunkIndexFetch(network, std::move(ask), this);
    connect(indexFetch, &ChunkIndexFetch::finished, this, &DeltaTransfer::onIndexFinished);
    indexFetch->start();
}

void DeltaTransfer::onIndexFinished(ChunkIndexFetch::Outcome answer, const QString &reason)
{
    ChunkIndexFetch *done = std::exchange(indexFetch, nullptr);
    done->deleteLater();
    if (ended)
        return;
    switch (answer) {
    case ChunkIndexFetch::Outcome::Missing:
        return fallBackQuietly(reason);
    case ChunkIndexFetch::Outcome::Refused:
        return fallBack(reason);
    case ChunkIndexFetch::Outcome::Accepted:
        break;
    }
    index = std::move(done->index());
    outcome.fileSize = index.fileSize;
    scanOldFile();
}

void DeltaTransfer::scanOldFile()
{
    part = std::make_unique<DeltaPart>(request.target, index, resumeNoteFor(request.digest));
    rangeQueue = std::make_unique<DeltaRangeQueue>(index);
    tasks.runScan(
        [this] {
            const std::uint64_t kept = part->checkKept(tasks.stopping());
            if (!tasks.stopping() && part->prepare(kept)) {
                postedBytes = kept;
                wokenAt = kept;
                rangeQueue->scanStarts(part->keptChunks());
                postProgress();
                FileChunks old = chunkFileExpecting(
                    request.oldPath.c_str(), index.parameters, index.chunks,
                    [this] { return tasks.stopping().load() || part->failed(); },
                    [this](const Chunk &chunk, const char *bytes) {
                        return placeOldChunk(chunk, bytes);
                    },
                    ChunkList::Skip);
                oldScanComplete = old.complete && !part->failed();
            }
        },
        this, [this] { onScanFinished(); });
}

// On the worker, for each chunk of the old file.
std::size_t DeltaTransfer::placeOldChunk(const Chunk &chunk, const char *bytes)
{
    const std::size_t next = part->placeFound(chunk, bytes);
    const std::uint64_t placed = part->placedBytes();
    if (placed - postedBytes >= progressStep) {
        postedBytes = placed;
        postProgress();
    }
    if (placed - wokenAt >= hasherStep) {
        wokenAt = placed;
        tasks.wakeHasher();
    }
    if (rangeQueue->scanReached(part->scanFrontier()))
        QMetaObject::invokeMethod(this, &DeltaTransfer::askRangesEarly, Qt::QueuedConnection);
    return next;
}

// On the pool, once woken: takes what is in place since the last time.
void DeltaTransfer::hashPlaced()
{
    part->hashPlaced(tasks.stopping());
    if (part->hashedInOrder() || part->failed())
        QMetaObject::invokeMethod(this, &DeltaTransfer::finishWhenHashed, Qt::QueuedConnection);
}

// From the worker: queued, so the values arrive in order and after nothing
// the window thread emits itself.
void DeltaTransfer::postProgress()
{
    QMetaObject::invokeMethod(
        this, [this, bytes = part->placedBytes()] { showProgress(bytes); }, Qt::QueuedConnection);
}

// Fetched chunks land while the scan's figures are on their way: only growth
// is shown.
void DeltaTransfer::showProgress(std::uint64_t bytes)
{
    if (ended || (shownAny && bytes <= shownBytes))
        return;
    shownAny = true;
    shownBytes = bytes;
    emit progress(qint64(bytes), qint64(index.fileSize));
}

// Once the worker has handed back: false when the transfer has ended, or
// ends now because the worker could not read or write the part.
bool DeltaTransfer::workerEndedWell()
{
    tasks.waitForScan();
    if (ended)
        return false;
    if (part->failed()) {
        failHere(QString::fromStdString(part->error()));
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
    plan = planDeltaFrom(index, part->oldOffsets());
    if (!plan.worthIt) {
        fallBackQuietly(QStringLiteral("more than half of the file changed"));
        return;
    }
    plan.ranges = rangeQueue->afterKept(plan, part->keptChunks());

    for (std::size_t i = part->keptChunks(); i < index.chunks.size(); ++i) {
        if (plan.copyFrom[i] == DeltaPlan::fetched)
            continue;
        // The plan copies what the scan found, and the scan placed it.
        if (!part->isPlaced(i)) {
            fallBack(QStringLiteral("chunk %1 was not placed from the installed file").arg(i));
            return;
        }
        outcome.reusedBytes += index.chunks[i].length;
    }
    scanEnded = true;
    // Mostly asked for already, while the scan ran.
    for (const FetchRange &range : plan.ranges)
        rangeQueue->ask(range);
    showProgress(part->placedBytes());
    requestMoreRanges();
    finishWhenHashed();
}

void DeltaTransfer::askRangesEarly()
{
    if (ended || scanEnded || !part)
        return;
    std::size_t frontier = 0;
    std::vector<std::uint64_t> found = part->oldOffsetsSoFar(&frontier);
    if (rangeQueue->askEarly(std::move(found), frontier, part->keptChunks()))
        requestMoreRanges();
}

void DeltaTransfer::requestMoreRanges()
{
    while (!ended && inFlight.size() < qMax(1, request.maxInFlight) && !rangeQueue->empty()) {
        auto *pending = new PendingRange;
        pending->range = rangeQueue->takeNext();
        pending->request = new RangeRequest(transferLimits, network, this);
        inFlight.append(pending);
        ++outcome.ranges;
        connect(pending->request, &RangeRequest::finished, this,
                [this, pending](const RangeRequest::End &end) { rangeFinished(pending, end); });
        HttpAnswer::RangeAsk ask;
        ask.offset = qint64(pending->range.offset);
        ask.length = qint64(pending->range.length);
        ask.fileSize = qint64(index.fileSize);
        pending->request->send(request.fileUrl, ask, ask.length);
    }
}

void DeltaTransfer::rangeFinished(PendingRange *pending, const RangeRequest::End &end)
{
    using Action = RangeRequest::Action;
    RangeRequest *done = std::exchange(pending->request, nullptr);
    done->deleteLater();
    if (ended)
        return;
    switch (end.action) {
    case Action::Accept:
        pending->body = done->takeBody();
        outcome.fetchedBytes += pending->range.length;
        return placeRange(pending);
    case Action::WholeFile:
        wholeAnswer = done->takeWholeAnswer();
        return fallBack(QStringLiteral("the server sent the whole file for a range"), end.cause);
    case Action::Interrupt:
        return interrupt(end.cause);
    case Action::Missing:
    case Action::Refuse:
        return fallBack(end.cause);
    }
}

// Ranges land as they come, in any order, also while the scan still runs:
// each chunk is checked against its digest and written at its place.
void DeltaTransfer::placeRange(PendingRange *pending)
{
    inFlight.removeOne(pending);
    const std::unique_ptr<PendingRange> done(pending);
    const FetchRange &range = pending->range;
    for (std::size_t i = range.firstChunk; i < range.firstChunk + range.chunkCount; ++i) {
        const Chunk &chunk = index.chunks[i];
        const char *data = pending->body.constData() + (chunk.offset - range.offset);
        if (!part->matches(i, data)) {
            fallBack(QStringLiteral("chunk %1 does not match its digest").arg(i),
                     QStringLiteral("the server's bytes do not match the chunk index (a cache "
                                    "not yet updated?)"));
            return;
        }
        if (!part->place(i, data)) {
            failHere(QString::fromStdString(part->error()));
            return;
        }
    }
    tasks.wakeHasher();
    showProgress(part->placedBytes());
    requestMoreRanges();
    finishWhenHashed();
}

void DeltaTransfer::finishWhenHashed()
{
    if (ended)
        return;
    if (part->failed()) {
        failHere(QString::fromStdString(part->error()));
        return;
    }
    if (!scanEnded || !rangeQueue->empty() || !inFlight.isEmpty())
        return;
    if (!part->hashedInOrder()) {
        // The hasher calls again once it has taken the rest.
        tasks.wakeHasher();
        return;
    }
    if (!part->wholeMatches(request.digest)) {
        fallBack(QStringLiteral("the assembled file does not match the patch list"));
        return;
    }
    end(Outcome::Done, QString());
}

void DeltaTransfer::fallBack(const QString &reason, const QString &cause)
{
    fallBackSaying(reason, cause.isEmpty() ? reason : cause);
}

// No surprise: the file is fetched whole, as without an index.
void DeltaTransfer::fallBackQuietly(const QString &reason)
{
    fallBackSaying(reason, QString());
}

void DeltaTransfer::fallBackSaying(const QString &reason, const QString &cause)
{
    if (ended)
        return;
    stopWork();
    // The whole download starts from an empty part.
    if (request.target && request.target->isOpen())
        request.target->restart();
    end(Outcome::FallBack, reason, cause);
}

void DeltaTransfer::interrupt(const QString &reason)
{
    if (ended)
        return;
    stopWork();
    keepAssembledStart();
    end(Outcome::Interrupted, reason, reason);
}

// A fault of this side: the caller gives up on the file rather than write
// it again whole.
void DeltaTransfer::failHere(const QString &reason)
{
    if (ended)
        return;
    stopWork();
    end(Outcome::LocalFailure, reason);
}

// The next try continues after the chunks in place from the start on, as it
// checks them.
void DeltaTransfer::keepAssembledStart()
{
    if (part)
        part->keepAssembledStart();
}

// No task and no reply reaches this object again.
void DeltaTransfer::stopWork()
{
    tasks.stop();
    for (PendingRange *pending : std::as_const(inFlight)) {
        if (pending->request) {
            pending->request->disconnect(this);
            pending->request->stop();
            pending->request->deleteLater();
        }
        delete pending;
    }
    inFlight.clear();
    if (indexFetch) {
        indexFetch->disconnect(this);
        indexFetch->stop();
        indexFetch->deleteLater();
        indexFetch = nullptr;
    }
}

void DeltaTransfer::end(Outcome result, const QString &reason, const QString &cause)
{
    if (ended)
        return;
    ended = true;
    stopWork();
    outcome.outcome = result;
    outcome.reason = reason;
    outcome.cause = cause;
    emit finished(outcome);
}
