#include "transfer/downloadqueue.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QTimer>

#include "transfer/consolewriter.h"
#include "transfer/ratetext.h"

namespace {

// The window shows progress at most this often: about 30 times a second.
constexpr qint64 progressIntervalMs = 33;

} // namespace

DownloadQueue::DownloadQueue(const Limits &limits)
{
    setLimits(limits);
    // The window owns the downloaders but is destroyed only after the event
    // loop has ended: their transfers end as soon as the application quits.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &DownloadQueue::abandon);
}

DownloadQueue::~DownloadQueue()
{
    abandon();
    // Before the managers go: a job may still hold its finished reply.
    qDeleteAll(findChildren<TransferJob *>(QString(), Qt::FindDirectChildrenOnly));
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
}

void DownloadQueue::append(const std::vector<Entry> &entries)
{
    append(entries.size(), [entries](std::size_t index) -> Entry { return entries[index]; });
}

void DownloadQueue::append(std::size_t count, EntryMaker make)
{
    if (count > 0) {
        // A queue that is already running picks the new entries up itself.
        if (!running) {
            running = true;
            firstFailureEnding = TransferResult::Ending::None;
            firstFailureReason.clear();
            firstFailureLocalPath.clear();
            QTimer::singleShot(0, this, [this] { startNextDownload(); });
        }
        batches.push_back({queuedCount, count, std::move(make)});
        queuedCount += count;
    }
    if (count == 0 && !running)
        QTimer::singleShot(0, this, [this] { emit nothingQueued(); });
}

QUrl DownloadQueue::urlFromText(const QString &text)
{
    return QUrl::fromEncoded(text.toLocal8Bit(), QUrl::TolerantMode);
}

void DownloadQueue::startNextDownload()
{
    fillPipeline();
    reportInOrder();
}

DownloadQueue::Queued *DownloadQueue::at(std::size_t index)
{
    if (index < firstStarted || index - firstStarted >= started.size())
        return nullptr;
    return &started[index - firstStarted];
}

void DownloadQueue::fillPipeline()
{
    while (active < currentLimits.inFlight && nextToStart < queuedCount)
        startJob(nextToStart++);
}

void DownloadQueue::startJob(std::size_t index)
{
    while (index >= batches.front().first + batches.front().count)
        batches.pop_front();
    if (firstStarted + started.size() != index) {
        // After an abandon: what it left is never reported, and its jobs go
        // with the queue.
        started.clear();
        firstStarted = index;
    }
    Queued &queued = started.emplace_back();
    queued.entry = batches.front().make(index - batches.front().first);
    // Its last entry made, a batch's maker and what it holds go at once,
    // not when the next batch starts.
    if (index + 1 == batches.front().first + batches.front().count)
        batches.pop_front();
    // Round robin by start order spreads neighbours over the managers.
    QNetworkAccessManager *network = managers[(index + 1) % managers.size()].get();
    auto *job = new TransferJob(queued.entry, currentLimits, network, &hashPool, this);
    job->setHostFailures(&hostFailures);
    job->setDeltaSlots(&deltaSlots, index);
    job->setOpenFolders(&openFolders);
    connect(job, &TransferJob::progressed, this, [this, index] {
        const Queued *queued = at(index);
        if (queued && queued->announced)
            emitProgress(*queued, false);
    });
    connect(job, &TransferJob::tryEnded, this, &DownloadQueue::startNextDownload);
    connect(job, &TransferJob::finished, this,
            [this, index](const TransferResult &result) { jobFinished(index, result); });
    queued.job = job;
    queued.requested = true;
    ++active;
    if (job->start())
        return;
    --active;
    queued.requested = false;
    queued.done = true;
    queued.result = job->result();
    queued.job = nullptr;
    delete job;
}

void DownloadQueue::jobFinished(std::size_t index, const TransferResult &result)
{
    Queued *queued = at(index);
    if (!queued)
        return;
    queued->done = true;
    queued->result = result;
    --active;
    fillPipeline();
    reportInOrder();
}

void DownloadQueue::reportInOrder()
{
    while (nextToReport < queuedCount) {
        Queued *queued = at(nextToReport);
        if (!queued)
            return; // not started yet: the pipeline is full
        if (!queued->announced)
            announce(*queued);
        if (!queued->done) {
            emitProgress(*queued, true);
            return;
        }
        ++nextToReport;
        reportOutcome(*queued);
        // Reported entries are let go: the queue holds only what is in
        // flight or waits for its turn. An abandon within the report
        // leaves its jobs where they are.
        while (!started.empty() && firstStarted < nextToReport && !started.front().job) {
            started.pop_front();
            ++firstStarted;
        }
        fillPipeline();
    }
    if (running && nextToReport == queuedCount) {
        running = false;
        openFolders.clear();
        emit drained();
    }
}

void DownloadQueue::announce(Queued &queued)
{
    queued.announced = true;
    reportedReceived = -1;
    reportedTotal = -1;
    sinceProgressReport.invalidate();
    emit entryStarted(queued.entry.localPath);
    if (queued.requested)
        ConsoleWriter::downloading(queued.entry.url);
}

void DownloadQueue::reportOutcome(Queued &queued)
{
    const TransferResult &result = queued.result;
    if (result.failed() && firstFailureEnding == TransferResult::Ending::None) {
        firstFailureEnding = result.ending;
        firstFailureReason = result.errorString;
        firstFailureLocalPath = queued.entry.localPath;
    }
    emitProgress(queued, true);
    // Printed here, not by the job, to stay under the file's own line.
    if (!result.note.isEmpty())
        ConsoleWriter::say(result.note);
    switch (result.ending) {
    case TransferResult::Ending::Succeeded:
        if (result.host != queued.entry.host)
            ConsoleWriter::takenFrom(result.host);
        ConsoleWriter::succeeded();
        break;
    case TransferResult::Ending::InUse:
        break; // not the file's failure: the owner tells what stops the run
    case TransferResult::Ending::Redirected:
        // The host that answered, which may be a mirror.
        ConsoleWriter::redirected(result.url.isEmpty() ? queued.entry.url : result.url,
                                  result.httpStatus, result.redirectTarget);
        break;
    case TransferResult::Ending::CannotOpen:
        ConsoleWriter::openProblem(queued.entry.localPath, queued.entry.url, result.errorString);
        break;
    case TransferResult::Ending::None:
        return; // abandoned: nothing to say
    default:
        ConsoleWriter::failed(result.errorString);
        break;
    }
    if (queued.job) {
        // Reporting may run within the job's own finished().
        queued.job->deleteLater();
        queued.job = nullptr;
    }
    const bool heldOpen = result.ending == TransferResult::Ending::InUse;
    emit entryReported(queued.entry, result);
    if (heldOpen)
        abandon();
}

void DownloadQueue::emitProgress(const Queued &queued, bool force)
{
    if (!queued.job)
        return;
    const TransferJob::Progress now = queued.job->progress();
    if (!now.seen)
        return;
    if (now.received == reportedReceived && now.total == reportedTotal)
        return;
    const bool complete = now.received == now.total;
    if (!force && !complete && sinceProgressReport.isValid() &&
        sinceProgressReport.elapsed() < progressIntervalMs)
        return;
    sinceProgressReport.start();
    reportedReceived = now.received;
    reportedTotal = now.total;
    emit progress(now.received, now.total, rateText(now.tryReceived, now.tryElapsedMs));
}

void DownloadQueue::abandon()
{
    deltaSlots.clear();
    for (Queued &queued : started)
        if (queued.job)
            queued.job->abandon();
    active = 0;
    batches.clear();
    nextToStart = queuedCount;
    nextToReport = queuedCount;
    running = false;
    openFolders.clear();
    hashPool.waitForDone();
    for (Queued &queued : started)
        if (queued.job)
            queued.job->keepAbandonedPart();
}
