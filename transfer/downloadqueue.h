#pragma once

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/openfolders.h"
#include "transfer/deltaslots.h"
#include "transfer/hostfailures.h"
#include "transfer/transferjob.h"
#include "transfer/transferlimits.h"
#include "transfer/transferresult.h"

/// The download queue that both downloaders are made of: it orders the
/// entries, keeps up to TransferLimits::inFlight transfers (TransferJob) in
/// flight, and reports everything as a strictly sequential run would: one
/// entry at a time, in queue order, "Downloading ..." followed by that
/// entry's outcome. An entry that finishes early waits for its turn with its
/// body already on disk. At most DeltaSlots::defaultCount of the entries in
/// flight build their files from the installed ones at a time.
///
/// It tells its owner only through its signals; the owner says what differs
/// through the entries it appends.
class DownloadQueue : public QObject
{
    Q_OBJECT

public:
    using Limits = TransferLimits;
    using Entry = TransferJob::Target;

    explicit DownloadQueue(const Limits &limits);
    ~DownloadQueue() override;

    void setLimits(const Limits &newLimits);
    const Limits &limits() const { return currentLimits; }

    // Makes the entry at index (0 to count - 1 of one append) when its turn
    // to start comes, so that a list of many files costs only what the
    // maker keeps; called in index order, once each.
    using EntryMaker = std::function<Entry(std::size_t index)>;

    // The first transfer starts from the event loop, never within these
    // calls.
    void append(const std::vector<Entry> &entries);
    void append(std::size_t count, EntryMaker make);
    // An entry's address as given: the text in the local 8-bit encoding,
    // read tolerantly.
    static QUrl urlFromText(const QString &text);

    // The first failure since the queue last started: Ending::None when
    // every entry arrived.
    TransferResult::Ending firstFailure() const { return firstFailureEnding; }
    QString firstFailureText() const { return firstFailureReason; }
    QString firstFailurePath() const { return firstFailureLocalPath; }

    // Ends every transfer at once: parts of big files stay for the next run,
    // all other temporary files go. Nothing more is reported, not even
    // drained(). Runs by itself when the application quits, and after an
    // entry that ended InUse: every file after it would meet the same
    // process.
    void abandon();

signals:
    // An entry was taken from the queue; it is saved under localPath.
    void entryStarted(const QString &localPath);
    void progress(qint64 received, qint64 total, const QString &rate);
    // After the entry's outcome line.
    void entryReported(const DownloadQueue::Entry &entry, const TransferResult &result);
    // The queue ran empty after at least one entry.
    void drained();
    // append was given nothing to fetch.
    void nothingQueued();

private:
    struct Queued
    {
        Entry entry;
        TransferJob *job = nullptr; // from its start until it is reported
        bool announced = false;
        bool done = false;
        bool requested = false; // false: it ended before any request
        TransferResult result;
    };

    // Entries of one append not yet started, numbered on from first.
    struct Batch
    {
        std::size_t first = 0;
        std::size_t count = 0;
        EntryMaker make;
    };

    // The queued entry at index: nullptr before its start and after its
    // report.
    Queued *at(std::size_t index);
    void startNextDownload();
    void fillPipeline();
    void startJob(std::size_t index);
    void jobFinished(std::size_t index, const TransferResult &result);
    void reportInOrder();
    void announce(Queued &queued);
    void reportOutcome(Queued &queued);
    void emitProgress(const Queued &queued, bool force);

    Limits currentLimits;
    // Qt opens at most six connections per host and manager: more managers
    // spread the transfers in flight over as many connections as they need.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    // Re-hashes the parts that transfers continue, scans installed files and
    // takes the digests of built ones; waited for on abandon.
    QThreadPool hashPool;
    // At most two files are built from their installed versions at once;
    // the others wait, holding their place in flight.
    DeltaSlots deltaSlots;
    // Shared by every transfer of the queue: the hosts to skip.
    HostFailures hostFailures;
    // The folders the transfers write into, each walked once while in use.
    OpenFolders openFolders;
    std::deque<Batch> batches;
    // Every entry appended so far, each with its index.
    std::size_t queuedCount = 0;
    // The entries that have started and are not reported yet, the first at
    // index firstStarted; only these are held whole. A deque: signals
    // carry references to its elements, and append() may run within them.
    std::deque<Queued> started;
    std::size_t firstStarted = 0;
    std::size_t nextToReport = 0;
    std::size_t nextToStart = 0;
    int active = 0;
    // The progress last reported for the entry being reported.
    qint64 reportedReceived = -1;
    qint64 reportedTotal = -1;
    QElapsedTimer sinceProgressReport;
    TransferResult::Ending firstFailureEnding = TransferResult::Ending::None;
    QString firstFailureReason;
    QString firstFailureLocalPath;
    // True from the scheduling of the first start until the queue is found
    // empty: while it holds, new entries are picked up without a new start.
    bool running = false;
};
