#include "transfer/transferjob.h"

#include <QThreadPool>

#include "files/replacementfile.h"
#include "transfer/deltaslots.h"
#include "transfer/parthasher.h"
#include "verify/safepath.h"

namespace {

using Ending = TransferResult::Ending;

} // namespace

TransferJob::TransferJob(Target target, const TransferLimits &limits,
                         QNetworkAccessManager *network, QThreadPool *hashPool, QObject *parent)
    : QObject(parent)
    , jobTarget(std::move(target))
    , limits(limits)
    , hashPool(hashPool)
    , sources(jobTarget.host, jobTarget.url, jobTarget.fallbacks, jobTarget.chunkIndexUrl)
    , delta(network, hashPool, limits, jobTarget.listedDigest, jobTarget.localFile, this)
    , request(limits, network, this)
{
    // A delta's try is the whole file: all it assembled is this try's.
    connect(&delta, &DeltaAttempt::progressed, this, [this](qint64 assembled, qint64 fileSize) {
        tryProgress(assembled, fileSize, assembled);
    });
    connect(&delta, &DeltaAttempt::finished, this, &TransferJob::deltaFinished);
    connect(&request, &FileRequest::progressed, this, &TransferJob::tryProgress);
    connect(&request, &FileRequest::finished, this, &TransferJob::requestFinished);
}

TransferJob::~TransferJob()
{
    abandon();
}

void TransferJob::setDeltaSlots(DeltaSlots *shared, std::size_t order)
{
    deltaSlots = shared;
    listOrder = order;
}

bool TransferJob::start()
{
    if (!isSafeRelativePath(jobTarget.localFile)) {
        settle(Ending::CannotOpen, QStringLiteral("The path leads outside the current directory"));
        return false;
    }
    sources.useFirst();
    if (!openFile())
        return false;
    beginTry();
    return true;
}

bool TransferJob::openFile()
{
    file = std::make_shared<ReplacementFile>();
    if (file->open(jobTarget.localFile, limits.resumeThreshold >= 0, openFolders)) {
        hasResumeNote = file->size() > 0;
        return true;
    }
    const QString why = fileError();
    switch (file->failure()) {
    case ReplacementFile::Failure::Link:
        settle(Ending::LocalFile, QStringLiteral("%1 lies behind a link; links are never followed")
                                      .arg(jobTarget.localPath));
        break;
    case ReplacementFile::Failure::NotRegular:
        settle(Ending::LocalFile,
               QStringLiteral("%1 is not a regular file: %2").arg(jobTarget.localPath, why));
        break;
    default:
        settle(Ending::CannotOpen, why);
        break;
    }
    file.reset();
    return false;
}

void TransferJob::beginTry()
{
    hash.reset();
    if (delta.wanted(sources.chunkIndexUrl(), *file))
        return beginDelta();
    if (DeltaAttempt::isDeltaPart(*file))
        emptyPart();
    if (file->size() == 0) {
        issueRequest();
        return;
    }
    // The part of an earlier try goes into the digest first, off the window's
    // thread; the rest then streams in behind it.
    state = State::Hashing;
    partHasher = std::make_unique<PartHasher>(
        hashPool, file, this,
        [this](const Sha256Stream &partial, bool read) { partHashed(partial, read); });
}

void TransferJob::startTry(State kind)
{
    attempt += 1;
    tryReceived = 0;
    finishedMs = -1;
    state = kind;
    sinceRequest.start();
}

void TransferJob::beginDelta()
{
    if (deltaSlots) {
        holdsDeltaSlot = true;
        if (!deltaSlots->take(this, listOrder, [this] { deltaAdmitted(); })) {
            // Like an entry the pipeline has no room for yet: no try so far.
            state = State::DeltaWaiting;
            return;
        }
    }
    deltaAdmitted();
}

void TransferJob::deltaAdmitted()
{
    startTry(State::Delta);
    delta.begin(sources.chunkIndexUrl(), sources.url(), file.get(), limits.inFlight);
}

void TransferJob::releaseDeltaSlot()
{
    if (holdsDeltaSlot && deltaSlots)
        deltaSlots->release(this);
    holdsDeltaSlot = false;
}

void TransferJob::deltaFinished(const DeltaTransfer::Result &result)
{
    finishedMs = sinceRequest.elapsed();
    // The whole download that may follow is a transfer like any other.
    releaseDeltaSlot();
    switch (result.outcome) {
    case DeltaTransfer::Outcome::Done:
        outcome.note = result.reuseLine();
        received = qint64(result.fileSize);
        return commitBody(jobTarget.listedDigest);
    case DeltaTransfer::Outcome::LocalFailure:
        // Written whole it would fail alike: the part goes, small as it is.
        file->discard();
        file.reset();
        return settleAndReport(
            Ending::LocalFile,
            QStringLiteral("Cannot write %1: %2").arg(jobTarget.localPath, result.reason));
    case DeltaTransfer::Outcome::Interrupted:
    case DeltaTransfer::Outcome::FallBack:
        break;
    }
    // The whole file, once, as it would have been fetched without an index;
    // the same try. A server whose ranges fail may well serve it whole.
    outcome.note = result.fallBackLine();
    received = 0;
    total = -1;
    if (QNetworkReply *answer = delta.takeWholeAnswer())
        return adoptWholeAnswer(answer);
    fetchWholeFile();
}

// A 200 to a range brings the whole file: it is the download, not asked
// for again.
void TransferJob::adoptWholeAnswer(QNetworkReply *answer)
{
    if (!emptyPart()) {
        answer->abort();
        answer->deleteLater();
        return endWithUnwritablePart();
    }
    attempt -= 1;
    startTry(State::Running);
    request.adopt(answer, sources, file.get(), jobTarget.localPath);
    emit tryEnded();
}

void TransferJob::partHashed(const Sha256Stream &partial, bool read)
{
    if (state != State::Hashing)
        return;
    partHasher.reset();
    hash = partial;
    if (!read)
        emptyPart();
    issueRequest();
}

void TransferJob::issueRequest()
{
    startTry(State::Running);
    request.send(sources, file.get(), hash, hasResumeNote, expectedSize, jobTarget.localPath);
}

void TransferJob::tryProgress(qint64 nowReceived, qint64 nowTotal, qint64 thisTry)
{
    tryReceived = thisTry;
    received = nowReceived;
    total = nowTotal;
    progressSeen = true;
    emit progressed();
}

void TransferJob::requestFinished(const FileRequest::End &end)
{
    finishedMs = sinceRequest.elapsed();
    hasResumeNote = request.partNoted();
    expectedSize = end.knownSize;
    outcome.httpStatus = end.httpStatus;
    switch (end.action) {
    case FileRequest::End::Action::Complete:
        return commitBody(end.digest, request.continuedPart());
    case FileRequest::End::Action::FetchWhole:
        return fetchWholeFile();
    case FileRequest::End::Action::Fail:
        break;
    }
    // A redirect is the host's failure of the file like any other: the next
    // host is asked, and only the last one's redirect is reported.
    if (end.ending == Ending::Redirected) {
        outcome.redirectTarget = end.redirectTarget;
        return retryOrFail(end.ending, QString(), false); // the report says it all
    }
    retryOrFail(end.ending, end.reason, end.transient);
}

void TransferJob::commitBody(const std::string &digest, bool continued)
{
    const QString rejection = jobTarget.checkBody ? jobTarget.checkBody(digest) : QString();
    if (!rejection.isEmpty() && continued && !refetchedWhole) {
        // The part was of an older file, and a server that ignores If-Range
        // sent the newer one's rest; the whole file, once, settles it.
        refetchedWhole = true;
        received = 0;
        total = -1;
        return fetchWholeFile();
    }
    if (!rejection.isEmpty()) {
        file->discard();
        file.reset();
        return giveUp(Ending::Damaged, rejection); // a mirror may be behind
    }
    if (!file->commit()) {
        const QString reason =
            QStringLiteral("Cannot put %1 in place: %2").arg(jobTarget.localPath, fileError());
        const bool heldOpen = jobTarget.heldOpen && jobTarget.heldOpen(file->commitError());
        file.reset();
        return settleAndReport(heldOpen ? Ending::InUse : Ending::LocalFile, reason);
    }
    file.reset();
    outcome.digest = digest;
    settleAndReport(Ending::Succeeded);
}

void TransferJob::retryOrFail(Ending ending, const QString &reason, bool transient)
{
    // A failure of the server or the connection proves nothing about the
    // part: an answer that did (the wrong range, the whole file) has emptied
    // it already. A write that failed here leaves bytes nobody vouches for.
    if (ending == Ending::LocalFile && file)
        file->discard();
    else
        keepOrDiscardPart();
    file.reset();
    if (!transient || attempt > limits.retries)
        return giveUp(ending, reason);
    state = State::RetryPending;
    QTimer::singleShot(limits.retryDelayMs << (attempt - 1), this, [this] { retry(); });
    emit tryEnded();
}

void TransferJob::retry()
{
    if (state != State::RetryPending)
        return;
    if (!openFile()) {
        // Too late for "Problem opening": the transfer has been announced.
        return settleAndReport(Ending::LocalFile, outcome.errorString);
    }
    beginTry();
}

void TransferJob::giveUp(Ending ending, const QString &reason)
{
    // A fault of this side follows the file to every host.
    if (TransferResult::isLocal(ending))
        return settleAndReport(ending, reason);
    if (!sources.failOver())
        return settleAndReport(ending, reason);
    // The next host gets the file's full tries; a part kept so far is
    // continued there, and its digest decides.
    attempt = 0;
    state = State::RetryPending;
    QTimer::singleShot(0, this, [this] { retry(); });
    emit tryEnded();
}

void TransferJob::settle(Ending ending, const QString &reason)
{
    state = State::Done;
    outcome.ending = ending;
    outcome.errorString = reason;
    outcome.bytes = received;
    outcome.host = sources.host();
    outcome.url = sources.url();
}

void TransferJob::settleAndReport(Ending ending, const QString &reason)
{
    settle(ending, reason);
    emit finished(outcome);
}

void TransferJob::keepOrDiscardPart()
{
    if (!file)
        return;
    // The note is written only for a file big enough to resume, or came with
    // a part kept before: it decides, not the headers of this try, which may
    // never have arrived (a 503, a reset, a time-out).
    if (hasResumeNote && file->size() > 0)
        file->keep();
    else
        file->discard();
}

// A part that cannot be emptied for a whole answer ends the file.
void TransferJob::endWithUnwritablePart()
{
    const QString reason =
        QStringLiteral("Cannot write %1: %2").arg(jobTarget.localPath, fileError());
    file->discard();
    file.reset();
    settleAndReport(Ending::LocalFile, reason);
}

void TransferJob::fetchWholeFile()
{
    // A part that cannot be continued (a 416: it is at least as long as the
    // file the server has now; a continued body that failed its digest): the
    // whole file is asked for at once, as the same try.
    if (!emptyPart()) {
        return endWithUnwritablePart();
    }
    attempt -= 1;
    issueRequest();
    emit tryEnded();
}

bool TransferJob::emptyPart()
{
    if (!file->restart())
        return false;
    hasResumeNote = false;
    hash.reset();
    return true;
}

QString TransferJob::fileError() const
{
    return QString::fromLocal8Bit(file->errorString().c_str());
}

TransferJob::Progress TransferJob::progress() const
{
    Progress now;
    now.received = received;
    now.total = total;
    now.tryReceived = tryReceived;
    now.seen = progressSeen;
    if (sinceRequest.isValid())
        now.tryElapsedMs = finishedMs >= 0 ? finishedMs : sinceRequest.elapsed();
    return now;
}

void TransferJob::abandon()
{
    switch (state) {
    case State::Running:
        request.stop();
        hasResumeNote = request.partNoted();
        keepOrDiscardPart();
        break;
    case State::Delta:
        delta.stop();
        releaseDeltaSlot();
        hasResumeNote = file->size() > 0;
        keepOrDiscardPart();
        break;
    case State::DeltaWaiting:
        releaseDeltaSlot();
        hasResumeNote = file->size() > 0;
        keepOrDiscardPart();
        break;
    case State::RetryPending:
        keepOrDiscardPart();
        break;
    case State::Hashing:
        // The hashing task still reads the part: it stops at its next block.
        partHasher->stop();
        return;
    case State::Waiting:
    case State::Done:
        break;
    }
    state = State::Done;
}

void TransferJob::keepAbandonedPart()
{
    if (state != State::Hashing)
        return;
    // Left to the file's destructor, the part would be discarded.
    keepOrDiscardPart();
    file.reset();
    state = State::Done;
}
