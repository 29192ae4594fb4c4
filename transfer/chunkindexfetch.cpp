/*
 * Downloads a chunk index with a byte cap and accepts it only if it fits the listed file, the
 * installed file and the disk. start() derives the cap and sends the request, answered() receives
 * its end, and judge() parses the body into fetched and returns a refusal text, empty for
 * acceptance. start() must run first, since judge() reuses the oldSize it stores.
 */
#include "transfer/chunkindexfetch.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

#include "verify/sha256stream.h"

std::int64_t ChunkIndexFetch::indexSizeCap(std::int64_t fileSize)
{
    return ChunkIndex::sizeCap(fileSize);
}

std::int64_t ChunkIndexFetch::largestClaim(std::int64_t oldSize)
{
    return ChunkIndex::largestClaim(oldSize);
}

std::int64_t ChunkIndexFetch::indexArrivalCap(std::int64_t claim)
{
    return ChunkIndex::arrivalCap(claim);
}

// The parameter is moved from before range is built, so the limits are read through this->request;
// request must stay declared before range.
ChunkIndexFetch::ChunkIndexFetch(QNetworkAccessManager *network, Request request, QObject *parent)
    : QObject(parent)
    , request(std::move(request))
    , range(this->request.limits, network, this)
{
    connect(&range, &RangeRequest::finished, this, &ChunkIndexFetch::answered);
}

void ChunkIndexFetch::start()
{
    // QFileInfo gives size 0 when there is no installed file, and the caps then follow from 0.
    oldSize = QFileInfo(QFile::decodeName(request.oldPath.c_str())).size();
    std::int64_t cap = indexArrivalCap(largestClaim(oldSize));
    if (request.size >= 0)
        cap = std::min(cap, indexSizeCap(request.size));
    range.send(request.url, {}, cap);
}

void ChunkIndexFetch::stop()
{
    range.stop();
}

void ChunkIndexFetch::answered(const RangeRequest::End &end)
{
    if (end.action == RangeRequest::Action::Missing)
        return emit finished(Outcome::Missing, end.cause);
    if (end.action != RangeRequest::Action::Accept)
        return emit finished(Outcome::Refused, end.cause);
    const QString refusal = judge(range.takeBody());
    // judge() may have filled fetched before refusing, so it is reset to keep index() from handing
    // out a refused index.
    if (!refusal.isEmpty()) {
        fetched = ChunkIndex();
        return emit finished(Outcome::Refused, refusal);
    }
    emit finished(Outcome::Accepted, QString());
}

QString ChunkIndexFetch::judge(const QByteArray &bytes)
{
    std::string error;
    if (!ChunkIndex::parse(std::string_view(bytes.constData(), std::size_t(bytes.size())), &fetched,
                           &error))
        return QStringLiteral("the chunk index is damaged: ") + QString::fromStdString(error);
    if (Sha256Stream::hexText(fetched.fileDigest.data()) != request.digest)
        return QStringLiteral("the chunk index names another file");
    // With no listed size, the cap during arrival came from the installed file alone, so the next
    // test measures the bytes against the size the index itself claims.
    if (request.size >= 0 && fetched.fileSize != std::uint64_t(request.size))
        return QStringLiteral("the chunk index has another size");
    // An accepted index writes back to the same bytes: its size is what came.
    if (request.size < 0 && bytes.size() > indexSizeCap(std::int64_t(fetched.fileSize)))
        return QStringLiteral("the chunk index is too large");
    if (fetched.parameters.maxSize > largestChunk)
        return QStringLiteral("the chunk index allows chunks over 16 MiB");
    if (std::int64_t(fetched.fileSize) > largestClaim(oldSize))
        return QStringLiteral("the chunk index claims a file far larger than the installed one");
    const QStorageInfo disk(QFileInfo(QFile::decodeName(request.oldPath.c_str())).absolutePath());
    const qint64 free = disk.isValid() ? disk.bytesAvailable() : -1;
    // Bytes already on disk need no new space: a claim of 900 with partBytes 300 needs 600 free.
    // If the volume cannot be determined, free is -1 and this test is skipped.
    if (free >= 0 && std::int64_t(fetched.fileSize) - request.partBytes > free)
        return QStringLiteral("the chunk index claims more than the free disk space");
    return QString();
}
