#include "transfer/transferjob.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>

#include "transfer/parthasher.h"
#include "verify/replacementfile.h"
#include "verify/safepath.h"

namespace {

// Without a limit Qt's network thread queues whole bodies in memory when the
// disk is slower than the link; 256 KiB per reply keeps the pipe full.
constexpr qint64 readBufferSize = 256 * 1024;

using Ending = TransferResult::Ending;

} // namespace

TransferJob::TransferJob(Target target, const TransferLimits &limits,
                         QNetworkAccessManager *network, QThreadPool *hashPool, QObject *parent)
    : QObject(parent)
    , jobTarget(std::move(target))
    , limits(limits)
    , network(network)
    , hashPool(hashPool)
    , sources(jobTarget.host, jobTarget.url, jobTarget.fallbacks, jobTarget.chunkIndexUrl)
    , delta(network, jobTarget.listedDigest, jobTarget.localFile, this)
    , stallWatch(
          limits,
          [this] {
              return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
          },
          this)
{
    connect(&delta, &DeltaAttempt::progressed, this, &TransferJob::deltaProgress);
    connect(&delta, &DeltaAttempt::finished, this, &TransferJob::deltaFinished);
    connect(&stallWatch, &StallWatch::stalled, this, &TransferJob::stalled);
}

TransferJob::~TransferJob()
{
    abandon();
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
    if (file->open(jobTarget.localFile, limits.resumeThreshold >= 0)) {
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

void TransferJob::beginDelta()
{
    attempt += 1;
    tryReceived = 0;
    finishedMs = -1;
    state = State::Delta;
    sinceRequest.start();
    delta.begin(sources.chunkIndexUrl(), sources.url(), file.get(), limits.inFlight);
}

void TransferJob::deltaProgress(qint64 assembled, qint64 fileSize)
{
    tryReceived = assembled;
    received = assembled;
    total = fileSize;
    progressSeen = true;
    emit progressed();
}

void TransferJob::deltaFinished(const DeltaTransfer::Result &result)
{
    finishedMs = sinceRequest.elapsed();
    switch (result.outcome) {
    case DeltaTransfer::Outcome::Done:
        outcome.note = result.reuseLine();
        received = qint64(result.fileSize);
        return commitBody(jobTarget.listedDigest);
    case DeltaTransfer::Outcome::Interrupted:
        hasResumeNote = file->size() > 0;
        return retryOrFail(Ending::Unreachable, result.reason, true);
    case DeltaTransfer::Outcome::FallBack:
        break;
    }
    // The whole file, once, as it would have been fetched without an index;
    // the same try.
    received = 0;
    total = -1;
    fetchWholeFile();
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
    resumeFrom = file->size();
    attempt += 1;
    headChecked = false;
    discardBody = false;
    abortEnding = Ending::None;
    abortReason.clear();
    abortTransient = false;
    tryReceived = 0;
    finishedMs = -1;
    state = State::Running;

    reply = network->get(sources.request(resumeFrom, file->resumeNote()));
    reply->setReadBufferSize(readBufferSize);
    connectReply();
    sinceRequest.start();
    stallWatch.start();
}

void TransferJob::connectReply()
{
    connect(reply, &QNetworkReply::downloadProgress, this, &TransferJob::replyProgress);
    connect(reply, &QNetworkReply::finished, this, &TransferJob::replyFinished);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        stallWatch.noteActivity();
        checkHead();
        if (state == State::Running && abortEnding == Ending::None)
            storeBody();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        stallWatch.noteActivity();
        checkHead();
    });
    connect(reply, &QNetworkReply::encrypted, &stallWatch, &StallWatch::noteActivity);
}

void TransferJob::checkHead()
{
    if (headChecked || state != State::Running)
        return;
    headChecked = true;
    const HttpAnswer::Request request(limits, jobTarget.localPath, resumeFrom, expectedSize);
    applyHead(HttpAnswer::of(reply).judgeHead(request));
}

void TransferJob::applyHead(const HttpAnswer::HeadVerdict &verdict)
{
    using Head = HttpAnswer::HeadVerdict;
    if (verdict.action == Head::Action::DiscardBody) {
        discardBody = true;
        return;
    }
    if (verdict.part == Head::Part::Restart && !file->restart())
        return stopTry(Ending::LocalFile, fileError());
    if (verdict.part == Head::Part::Drop)
        file->restart(); // the try fails anyway
    if (verdict.part != Head::Part::Keep) {
        hasResumeNote = false;
        hash.reset();
        resumeFrom = 0;
    }
    if (verdict.action == Head::Action::Fail)
        return stopTry(verdict.ending, verdict.errorString, verdict.transient);
    expectedSize = verdict.expectedSize;
    if (!verdict.resumeValidator.isEmpty() &&
        file->setResumeNote(sources.resumeNoteFor(verdict.resumeValidator)))
        hasResumeNote = true;
}

void TransferJob::stopTry(Ending ending, const QString &reason, bool transient)
{
    if (state != State::Running || !reply)
        return;
    abortEnding = ending;
    abortReason = reason;
    abortTransient = transient;
    // abort() ends the reply at once, through replyFinished(): the caller
    // must not rely on the job's state after this.
    if (!reply->isFinished())
        reply->abort();
}

void TransferJob::storeBody()
{
    const QByteArray data = reply->readAll();
    if (discardBody || data.isEmpty())
        return;
    if (limits.sizeCap >= 0 && file->size() + data.size() > limits.sizeCap)
        return stopTry(Ending::Damaged,
                       HttpAnswer::tooLargeText(jobTarget.localPath, limits.sizeCap));
    if (!file->write(data.constData(), std::size_t(data.size())))
        return stopTry(Ending::LocalFile,
                       QStringLiteral("Cannot write %1: %2").arg(jobTarget.localPath, fileError()));
    hash.add(data.constData(), std::size_t(data.size()));
}

void TransferJob::replyProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    stallWatch.noteBody(bytesReceived);
    tryReceived = bytesReceived;
    received = resumeFrom + bytesReceived;
    total = bytesTotal < 0 ? -1 : resumeFrom + bytesTotal;
    progressSeen = true;
    emit progressed();
}

void TransferJob::replyFinished()
{
    finishedMs = sinceRequest.elapsed();
    stallWatch.stop();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (abortEnding == Ending::None && answered) {
        checkHead(); // an answer without body never said readyRead
        if (abortEnding == Ending::None && reply->bytesAvailable() > 0)
            storeBody();
    }
    QNetworkReply *ended = reply;
    // The reply may still emit while it unwinds; it is done with us.
    ended->disconnect(this);
    ended->deleteLater();
    reply = nullptr;

    const HttpAnswer answer = HttpAnswer::of(ended);
    outcome.httpStatus = answer.status;
    if (abortEnding != Ending::None)
        return retryOrFail(abortEnding, abortReason, abortTransient);
    const HttpAnswer::EndVerdict verdict = answer.judgeEnd(ended->error(), resumeFrom);
    switch (verdict.action) {
    case HttpAnswer::EndVerdict::Action::FetchWhole:
        return fetchWholeFile();
    case HttpAnswer::EndVerdict::Action::Fail:
        if (verdict.ending == Ending::Redirected) {
            outcome.redirectTarget =
                ended->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            keepOrDiscardPart();
            file.reset();
            return settleAndReport(Ending::Redirected);
        }
        return retryOrFail(verdict.ending, ended->errorString(), verdict.transient);
    case HttpAnswer::EndVerdict::Action::Complete:
        return finishBody();
    }
}

void TransferJob::finishBody()
{
    commitBody(hash.digestText());
}

void TransferJob::commitBody(const std::string &digest)
{
    const QString rejection = jobTarget.checkBody ? jobTarget.checkBody(digest) : QString();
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
    stallWatch.stop();
    outcome.ending = ending;
    outcome.errorString = reason;
    outcome.bytes = received;
    outcome.host = sources.host();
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

void TransferJob::fetchWholeFile()
{
    // 416: the part is at least as long as the file the server has now, so
    // it cannot be continued. The whole file is asked for at once, as the
    // same try.
    if (!emptyPart()) {
        const QString reason =
            QStringLiteral("Cannot write %1: %2").arg(jobTarget.localPath, fileError());
        file->discard();
        file.reset();
        return settleAndReport(Ending::LocalFile, reason);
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

void TransferJob::stalled(const QString &reason)
{
    if (state == State::Running && reply)
        stopTry(Ending::Unreachable, reason, true);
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
        reply->disconnect(this);
        reply->abort();
        delete reply;
        reply = nullptr;
        keepOrDiscardPart();
        break;
    case State::Delta:
        delta.stop();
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
    stallWatch.stop();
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
