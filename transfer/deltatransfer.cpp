#include "transfer/deltatransfer.h"

#include <QNetworkReply>
#include <QRunnable>
#include <QThreadPool>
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

void DeltaTransfer::runOnPool(std::function<void()> work, void (DeltaTransfer::*then)())
{
    std::promise<void> handedBack;
    worker = handedBack.get_future();
    QThreadPool *pool = request.pool ? request.pool : QThreadPool::globalInstance();
    pool->start(QRunnable::create(
        [this, work = std::move(work), then,
         handedBack = std::make_shared<std::promise<void>>(std::move(handedBack))] {
            work();
            // Queued first: once the promise is kept, this object may go, and its
            // posted events with it.
            QMetaObject::invokeMethod(this, then, Qt::QueuedConnection);
            handedBack->set_value();
        }));
}

void DeltaTransfer::scanOldFile()
{
    part = std::make_unique<DeltaPart>(request.target, index, resumeNoteFor(request.digest));
    asked.assign(index.chunks.size(), 0);
    runOnPool(
        [this] {
            const std::uint64_t kept = part->checkKept(stopWorker);
            if (!stopWorker && part->prepare(kept)) {
                postedBytes = kept;
                wokenAt = kept;
                scanFrontierSeen = part->keptChunks();
                postProgress();
                FileChunks old = chunkFileExpecting(
                    request.oldPath.c_str(), index.parameters, index.chunks,
                    [this] { return stopWorker.load() || part->failed(); },
                    [this](const Chunk &chunk, const char *bytes) {
                        return placeOldChunk(chunk, bytes);
                    },
                    ChunkList::Skip);
                oldScanComplete = old.complete && !part->failed();
            }
        },
        &DeltaTransfer::onScanFinished);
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
        wakeHasher();
    }
    // The scan skipped chunks of the new file: they are likely missing. Their
    // range is asked for once the scan has gone far enough past it that the
    // plan would not merge it with a later one.
    const std::size_t frontier = part->scanFrontier();
    if (frontier > scanFrontierSeen + 1)
        askAt = index.chunks[frontier - 1].offset + DeltaLimits().mergeGap;
    scanFrontierSeen = std::max(scanFrontierSeen, frontier);
    if (askAt != 0 && frontier < index.chunks.size() && index.chunks[frontier].offset >= askAt) {
        askAt = 0;
        QMetaObject::invokeMethod(this, &DeltaTransfer::askRangesEarly, Qt::QueuedConnection);
    }
    return next;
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
    if (worker.valid())
        worker.get();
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
    plan.ranges = rangesAfterKept(plan);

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
        ask(range);
    showProgress(part->placedBytes());
    requestMoreRanges();
    finishWhenHashed();
}

// Ranges before the kept part are done; one that reaches into it starts
// after it.
std::vector<FetchRange> DeltaTransfer::rangesAfterKept(const DeltaPlan &from) const
{
    const std::size_t kept = part->keptChunks();
    std::vector<FetchRange> ranges;
    for (FetchRange range : from.ranges) {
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
    return ranges;
}

// The plan as it would be if every chunk the scan has not passed yet were
// found: each range it makes of what the scan passed is final unless the
// scan still finds a skipped chunk further on (content moved towards the
// start of the file). That costs the bytes of the range, no more: the chunk
// is then copied all the same. To bound that, no more is asked for early
// than half of what the scan has passed, as the plan must fetch less than
// half of the file to be worth it.
void DeltaTransfer::askRangesEarly()
{
    if (ended || scanEnded || !part)
        return;
    std::size_t frontier = 0;
    std::vector<std::uint64_t> found = part->oldOffsetsSoFar(&frontier);
    if (frontier >= index.chunks.size())
        return; // the scan's end decides
    std::fill(found.begin() + std::ptrdiff_t(frontier), found.end(), std::uint64_t{0});
    const std::vector<FetchRange> ranges = rangesAfterKept(planDeltaFrom(index, std::move(found)));
    const std::uint64_t passed = index.chunks[frontier].offset;
    const std::uint64_t mergeGap = DeltaLimits().mergeGap;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const FetchRange &range = ranges[r];
        // The last one may still take in a chunk the scan has not passed.
        if (r + 1 == ranges.size() && range.offset + range.length + mergeGap > passed)
            break;
        if (asked[range.firstChunk + range.chunkCount - 1])
            continue;
        if (2 * (askedEarly + range.length) > passed)
            break;
        askedEarly += range.length;
        ask(range);
    }
    requestMoreRanges();
}

void DeltaTransfer::ask(const FetchRange &range)
{
    const std::size_t end = range.firstChunk + range.chunkCount;
    for (std::size_t i = range.firstChunk; i < end;) {
        if (asked[i]) {
            ++i;
            continue;
        }
        FetchRange run;
        run.firstChunk = i;
        run.offset = index.chunks[i].offset;
        for (; i < end && !asked[i]; ++i) {
            asked[i] = 1;
            run.length += index.chunks[i].length;
            ++run.chunkCount;
        }
        toRequest.push_back(run);
    }
}

void DeltaTransfer::requestMoreRanges()
{
    while (!ended && inFlight.size() < qMax(1, request.maxInFlight) && !toRequest.empty()) {
        auto *pending = new PendingRange;
        pending->range = toRequest.front();
        toRequest.pop_front();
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
    wakeHasher();
    showProgress(part->placedBytes());
    requestMoreRanges();
    finishWhenHashed();
}

void DeltaTransfer::wakeHasher()
{
    {
        const std::lock_guard<std::mutex> hold(hasher->lock);
        if (stopWorker.load())
            return;
        if (hasher->running) {
            hasher->again = true;
            return;
        }
        hasher->running = true;
        hasher->again = false;
    }
    QThreadPool *pool = request.pool ? request.pool : QThreadPool::globalInstance();
    pool->start(QRunnable::create([this, state = hasher] {
        for (;;) {
            part->hashPlaced(stopWorker);
            if (part->hashedInOrder() || part->failed())
                QMetaObject::invokeMethod(this, &DeltaTransfer::finishWhenHashed,
                                          Qt::QueuedConnection);
            const std::lock_guard<std::mutex> hold(state->lock);
            if (state->again && !stopWorker.load()) {
                state->again = false;
                continue;
            }
            // This object may go once this is seen.
            state->running = false;
            state->idle.notify_all();
            return;
        }
    }));
}

void DeltaTransfer::finishWhenHashed()
{
    if (ended)
        return;
    if (part->failed()) {
        failHere(QString::fromStdString(part->error()));
        return;
    }
    if (!scanEnded || !toRequest.empty() || !inFlight.isEmpty())
        return;
    if (!part->hashedInOrder()) {
        // The hasher calls again once it has taken the rest.
        wakeHasher();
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

// The workers may be reading or writing the target: they stop within a MiB.
// No reply reaches this object again.
void DeltaTransfer::stopWork()
{
    stopWorker = true;
    if (worker.valid())
        worker.get();
    {
        // After the scan: it may have woken the hasher just before its end.
        std::unique_lock<std::mutex> hold(hasher->lock);
        hasher->idle.wait(hold, [this] { return !hasher->running; });
    }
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
