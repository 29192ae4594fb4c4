#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transfer/deltapart.h"
#include "verify/chunkindex.h"
#include "verify/deltaplan.h"
#include "verify/sha256stream.h"

class QNetworkAccessManager;
class QNetworkReply;
class ReplacementFile;

/// Builds the new version of a big file from the installed old one: fetches
/// the file's chunk index, then reads the old file once, on a thread of its
/// own: cuts it the same way and writes each chunk the new file wants, at its
/// place in the target's temporary file, straight from the bytes that were
/// just hashed, so a copied chunk is checked against its digest as it is
/// written without a second read. The rest comes in single-range requests,
/// each chunk checked as it is written; the whole file is checked against the
/// listed digest at the end, hashed in order as far as the chunks came in
/// order and read back from the temporary file after that. The old file is
/// only read. It never commits the target: the caller does, on Done.
///
/// Any surprise (no index, a refused or damaged index, a 200 or a wrong
/// Content-Range to a ranged request, a digest mismatch) ends in FallBack,
/// with the target emptied: the caller then downloads the file whole, as it
/// would have without us. A transfer that breaks (network error, closed
/// connection) ends in Interrupted and keeps the chunks assembled from the
/// start on, with a note that lets the next DeltaTransfer on the same target
/// continue after the last good chunk. A part with any other note (a whole
/// download's) is emptied first. Memory: the index and a table of its
/// digests, a table of the old file's chunks, two read buffers of a MiB and a
/// chunk, and at most maxInFlight ranges of 16 MiB each.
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
    };

    enum class Outcome {
        Done,        // the target holds the new file, digest checked
        FallBack,    // download the file whole; reason() says why
        Interrupted, // the network failed; the part is kept for the next try
    };

    struct Result
    {
        Outcome outcome = Outcome::FallBack;
        QString reason;
        std::uint64_t fileSize = 0;
        std::uint64_t reusedBytes = 0;  // copied from the installed file
        std::uint64_t fetchedBytes = 0; // fetched in ranges by this run
        int ranges = 0;
        // "Reused 2,044.1 MiB of 2,048.0 MiB from the installed file; fetched
        // 4.3 MiB in 3 ranges."
        QString reuseLine() const;
    };

    // The note a delta part carries beside it, naming the file it builds.
    static std::string resumeNoteFor(const std::string &digest);
    // At most 1/64 of the file plus 64 KiB: an honest index is about 1/1600.
    static std::int64_t indexSizeCap(std::int64_t fileSize);

    DeltaTransfer(QNetworkAccessManager *network, Request request, QObject *parent = nullptr);
    ~DeltaTransfer() override;

    // Starts from the event loop; finished() comes exactly once.
    void start();
    // Stops, keeping what is assembled; finished() comes with Interrupted.
    void abort();

    const Result &result() const { return outcome; }

signals:
    // Bytes of the new file assembled so far, of its size.
    void progress(qint64 assembled, qint64 total);
    void finished(const DeltaTransfer::Result &result);

private:
    struct PendingRange
    {
        FetchRange range;
        QNetworkReply *reply = nullptr;
        QByteArray body;
    };

    void fetchIndex();
    void onIndexFinished();
    void scanOldFile();
    std::size_t placeOldChunk(const Chunk &chunk, const char *bytes);
    void postProgress();
    bool workerEndedWell();
    void onScanFinished();
    void requestMoreRanges();
    // May end the transfer, or place the range and so delete pending.
    void judgeRangeAnswer(PendingRange *pending, QNetworkReply *reply, int status);
    void placeRange(PendingRange *pending);
    void hashTheRest();
    void onHashFinished();
    void fallBack(const QString &reason);
    void interrupt(const QString &reason);
    void keepAssembledStart();
    void stopWork();
    void end(Outcome outcome, const QString &reason);
    QNetworkReply *get(const QUrl &url, const QByteArray &range);

    QNetworkAccessManager *network = nullptr;
    Request request;
    Result outcome;
    bool ended = false;

    QNetworkReply *indexReply = nullptr;
    QByteArray indexBytes;
    ChunkIndex index;
    DeltaPlan plan;
    // The scan, then the final read-back, run on a thread of their own; while
    // one runs, only it touches the target and the members below.
    std::thread worker;
    std::atomic<bool> stopWorker{false};
    std::unique_ptr<DeltaPart> part;
    std::vector<Chunk> oldChunks;
    bool oldScanComplete = false;
    std::uint64_t postedBytes = 0; // last progress the worker sent
    std::size_t nextRange = 0;     // next range to request
    QVector<PendingRange *> inFlight;
};

Q_DECLARE_METATYPE(DeltaTransfer::Result)
