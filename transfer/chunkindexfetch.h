#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <string>

#include "transfer/rangerequest.h"
#include "transfer/transferlimits.h"
#include "verify/chunkindex.h"

class QNetworkAccessManager;

/// Fetches one file's chunk index and judges it before anything is built
/// from it. The index is not signed, so the size it claims is no promise:
/// it is capped while it arrives by what the largest file it may claim
/// needs, and refused when it names another file, claims a file far larger
/// than the installed one or than the free disk space, or allows chunks over
/// 16 MiB (the scan's buffers and a range follow the largest chunk).
class ChunkIndexFetch : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QUrl url;
        std::string digest;         // the listed digest text
        std::int64_t size = -1;     // the listed size; -1: unknown
        std::string oldPath;        // the installed file, narrow, relative
        std::int64_t partBytes = 0; // already on disk for the new file
        TransferLimits limits;
    };

    enum class Outcome {
        Accepted, // index() holds it
        Missing,  // none on the server: no surprise
        Refused,  // reason() says why, in the console's words
    };

    // At most 1/64 of the file plus 64 KiB: an honest index is about 1/1600.
    static std::int64_t indexSizeCap(std::int64_t fileSize);
    // The largest file an index may claim beside an installed file of this
    // size, and the bytes an index may take while it arrives: one record per
    // 4 KiB of that file, at most 16 MiB.
    static std::int64_t largestClaim(std::int64_t oldSize);
    static std::int64_t indexArrivalCap(std::int64_t largestClaim);
    static constexpr std::uint64_t largestChunk = ChunkIndex::largestChunk;

    ChunkIndexFetch(QNetworkAccessManager *network, Request request, QObject *parent = nullptr);

    void start();
    // Ends the fetch without a word.
    void stop();

    ChunkIndex &index() { return fetched; }

signals:
    void finished(ChunkIndexFetch::Outcome outcome, const QString &reason);

private:
    void answered(const RangeRequest::End &end);
    QString judge(const QByteArray &bytes);

    Request request;
    RangeRequest range;
    std::int64_t oldSize = 0;
    ChunkIndex fetched;
};
