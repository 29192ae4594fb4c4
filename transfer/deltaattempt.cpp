#include "transfer/deltaattempt.h"

#include <QNetworkReply>
#include <QtGlobal>

#include "files/replacementfile.h"

namespace {

// Below this an installed file is not worth a chunk index and a scan.
constexpr qint64 minimumOldSize = 8 * 1024 * 1024;
// Each range in flight is held in memory (up to 16 MiB): three keep the
// patcher's peak within 64 MiB of idle.
constexpr int rangesInFlight = 3;

} // namespace

DeltaAttempt::DeltaAttempt(QNetworkAccessManager *network, QThreadPool *pool,
                           const TransferLimits &limits, std::string listedDigest,
                           std::string oldPath, QObject *parent)
    : QObject(parent)
    , network(network)
    , pool(pool)
    , limits(limits)
    , listedDigest(std::move(listedDigest))
    , oldPath(std::move(oldPath))
{}

DeltaAttempt::~DeltaAttempt()
{
    stop();
}

QNetworkReply *DeltaAttempt::takeWholeAnswer()
{
    return std::exchange(wholeAnswer, nullptr);
}

bool DeltaAttempt::isDeltaPart(const ReplacementFile &part)
{
    const std::string deltaNote = DeltaTransfer::resumeNoteFor(std::string());
    return part.size() > 0 && part.resumeNote().compare(0, deltaNote.size(), deltaNote) == 0;
}

bool DeltaAttempt::wanted(const QUrl &indexUrl, const ReplacementFile &part) const
{
    if (fellBack || !indexUrl.isValid() || listedDigest.empty())
        return false;
    // A part of a whole download is continued as one; a delta part of an
    // older version is emptied by the delta.
    if (part.size() > 0 && !isDeltaPart(part))
        return false;
    // The part's open() has looked at the installed file already, refusing
    // links on the way: a small or missing one needs no second look.
    return part.targetSize() >= minimumOldSize;
}

void DeltaAttempt::begin(const QUrl &indexUrl, const QUrl &fileUrl, ReplacementFile *part,
                         int inFlight)
{
    stop();
    DeltaTransfer::Request request;
    request.indexUrl = indexUrl;
    request.fileUrl = fileUrl;
    request.digest = listedDigest;
    request.size = -1;
    request.oldPath = oldPath;
    request.target = part;
    request.maxInFlight = qBound(1, inFlight, rangesInFlight);
    request.pool = pool;
    delta = new DeltaTransfer(network, std::move(request), this);
    delta->setLimits(limits);
    connect(delta, &DeltaTransfer::progress, this, &DeltaAttempt::progressed);
    connect(delta, &DeltaTransfer::finished, this, &DeltaAttempt::deltaFinished);
    delta->start();
}

void DeltaAttempt::stop()
{
    if (wholeAnswer) {
        wholeAnswer->abort();
        delete std::exchange(wholeAnswer, nullptr);
    }
    if (!delta)
        return;
    delta->disconnect(this);
    delta->abort();
    delete delta;
    delta = nullptr;
}

void DeltaAttempt::deltaFinished()
{
    // A copy: the transfer is deleted once it has unwound.
    const DeltaTransfer::Result result = delta->result();
    wholeAnswer = delta->takeWholeAnswer();
    delta->disconnect(this);
    delta->deleteLater();
    delta = nullptr;
    // A break is the server's too: the same run fetches the file whole.
    if (result.outcome != DeltaTransfer::Outcome::Done)
        fellBack = true;
    emit finished(result);
}
