#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/chunkindexfetch.h"
#include "transfer/deltapart.h"
#include "transfer/deltapooltasks.h"
#include "transfer/deltarangequeue.h"
#include "transfer/rangerequest.h"
#include "transfer/transferlimits.h"
#include "verify/chunkindex.h"
#include "verify/deltaplan.h"
#include "verify/sha256stream.h"

class QNetworkAccessManager;
class QThreadPool;
class ReplacementFile;

/// Builds the new version of a big file from the installed old one: fetches
/// the file's chunk index, then reads the old file once, on a thread of its
/// own: cuts it the same way and writes each chunk the new file wants, at its
/// place in the target's temporary file, straight from the bytes that were
/// just hashed, so a copied chunk is checked against its digest as it is
/// written without a second read. The rest comes in single-range requests,
/// each chunk checked as it is written. A range is asked for as soon as the
/// scan has passed the chunks it holds, mostly long before the scan ends
/// (the new file keeps the old order): chunks the scan skipped are taken as
/// missing, as the plan will find them, and grouped as the plan groups them.
/// Meanwhile a hasher on another thread reads back what is in place, in file
/// order, for the whole-file digest, so that it is ready soon after the last
/// chunk; the file is accepted only when that digest is the listed one. The
/// old file is only read. It never commits the target: the caller does, on
/// Done.
///
/// Any surprise (no index, a refused or damaged index, a 200 or a wrong
/// Content-Range to a ranged request, a digest mismatch) ends in FallBack,
/// with the target emptied: the caller then downloads the file whole, as it
/// would have without us; after a 200 to a range, takeWholeAnswer() holds
/// that answer, its body unread: it is the whole download. A transfer that
/// breaks (network error, closed connection, silence, a 5xx) ends in
/// Interrupted and keeps the chunks assembled from the start on, with a note
/// that lets the next DeltaTransfer on the same target continue after the
/// last good chunk. A part with any other note (a whole download's) is
/// emptied first. A write or read of the part that fails here ends in
/// LocalFailure at once, the part as it stands.
///
/// The index is judged by ChunkIndexFetch, which bounds what it may make us
/// hold and write. Memory: the index, a table of its digests and, per chunk
/// of it, where the old file holds it (never a list of the old file's chunks:
/// an index's tiny chunks would cut a big file into millions), two read
/// buffers of a MiB and a chunk, the hasher's block of 256 KiB, and at most
/// maxInFlight ranges of 16 MiB each. Disk: the new file.
///
///     DeltaTransfer delta(network, {indexUrl, fileUrl, digest, size, "data/a.pak", &part, 4});
///     connect(&delta, &DeltaTransfer::finished, ...);
///     delta.start();
class DeltaTransfer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QUrl indexUrl;                     // <base>corvan2-chunks/<digest>.chunks
        QUrl fileUrl;                      // the file itself, for the ranges
        std::string digest;                // the listed digest text
        std::int64_t size = 0;             // the listed size, when known; -1: take the index's
        std::string oldPath;               // the installed file, narrow, relative
        ReplacementFile *target = nullptr; // open, owned by the caller
        int maxInFlight = 4;               // ranged requests at once
        // Runs the scan and the hasher; null: Qt's global pool.
        QThreadPool *pool = nullptr;
    };

    enum class Outcome {
        Done,         // the target holds the new file, digest checked
        FallBack,     // download the file whole; reason() says why
        Interrupted,  // the network failed; the part is kept for the next try
        LocalFailure, // the part could not be written or read here
    };

    struct Result
    {
        Outcome outcome = Outcome::FallBack;
        QString reason;
        // Why the file is fetched whole, in the console's words; empty when
        // that is no surprise (no index, too much changed).
        QString cause;
        std::uint64_t fileSize = 0;
        std::uint64_t reusedBytes = 0;  // copied from the installed file
        std::uint64_t fetchedBytes = 0; // fetched in ranges by this run
        int ranges = 0;
        // "Reused 2,044.1 MiB of 2,048.0 MiB from the installed file; fetched
        // 4.3 MiB in 3 ranges."
        QString reuseLine() const;
        // "Patching by changed bytes failed: the server ignores ranges;
        // downloading the whole file."; empty without a cause.
        QString fallBackLine() const;
    };

    // The note a delta part carries beside it, naming the file it builds.
    static std::string resumeNoteFor(const std::string &digest);

    DeltaTransfer(QNetworkAccessManager *network, Request request, QObject *parent = nullptr);
    ~DeltaTransfer() override;

    // Silence and trickle, as for every request; before start().
    void setLimits(const TransferLimits &limits) { transferLimits = limits; }
    // Starts from the event loop; finished() comes exactly once.
    void start();
    // Stops, keeping what is assembled; finished() comes with Interrupted.
    void abort();

    const Result &result() const { return outcome; }
    // After a 200 to a range: that reply, its body unread; else null.
    QNetworkReply *takeWholeAnswer();

signals:
    // Bytes of the new file assembled so far, of its size.
    void progress(qint64 assembled, qint64 total);
    void finished(const DeltaTransfer::Result &result);

private:
    struct PendingRange
    {
        FetchRange range;
        RangeRequest *request = nullptr;
        QByteArray body;
    };

    void fetchIndex();
    void onIndexFinished(ChunkIndexFetch::Outcome answer, const QString &reason);
    void scanOldFile();
    std::size_t placeOldChunk(const Chunk &chunk, const char *bytes);
    void hashPlaced();
    void postProgress();
    void showProgress(std::uint64_t bytes);
    bool workerEndedWell();
    void onScanFinished();
    // While the scan runs: asks for the ranges it has passed.
    void askRangesEarly();
    void requestMoreRanges();
    // May end the transfer, or place the range and so delete pending.
    void rangeFinished(PendingRange *pending, const RangeRequest::End &end);
    void placeRange(PendingRange *pending);
    // Ends the transfer once every chunk is in place and hashed.
    void finishWhenHashed();
    // cause: for the console; the reason itself when none is given.
    void fallBack(const QString &reason, const QString &cause = QString());
    void fallBackQuietly(const QString &reason);
    void fallBackSaying(const QString &reason, const QString &cause);
    void interrupt(const QString &reason);
    void failHere(const QString &reason);
    void keepAssembledStart();
    void stopWork();
    void end(Outcome outcome, const QString &reason, const QString &cause = QString());

    QNetworkAccessManager *network = nullptr;
    Request request;
    TransferLimits transferLimits;
    Result outcome;
    bool ended = false;

    ChunkIndexFetch *indexFetch = nullptr;
    QNetworkReply *wholeAnswer = nullptr;
    QByteArray indexBytes;
    ChunkIndex index;
    DeltaPlan plan;
    // While the scan runs, it alone touches the members below up to the
    // queue, shares the queue as it says, and meets the others only in part.
    DeltaPoolTasks tasks;
    std::unique_ptr<DeltaPart> part;
    bool oldScanComplete = false;
    std::uint64_t postedBytes = 0; // last progress the worker sent
    std::uint64_t wokenAt = 0;     // placed bytes when the worker last woke the hasher
    std::unique_ptr<DeltaRangeQueue> rangeQueue;

    // Of this object's thread.
    bool scanEnded = false;
    bool shownAny = false;
    std::uint64_t shownBytes = 0;
    QVector<PendingRange *> inFlight;
};

Q_DECLARE_METATYPE(DeltaTransfer::Result)
