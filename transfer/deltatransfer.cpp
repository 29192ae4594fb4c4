#include "transfer/deltatransfer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <utility>

#include "verify/filechunks.h"
#include "verify/replacementfile.h"

namespace {

// Bytes copied from the installed file per turn of the event loop, so that
// the window and the network keep going while a big file is assembled.
constexpr std::uint64_t copyBytesPerTurn = 8 * 1024 * 1024;
// As the whole-file transfers: a server silent this long is given up on.
constexpr int silenceTimeoutMs = 30000;

// "2,044.1 MiB"
QString mebibyteText(std::uint64_t bytes)
{
    // Grouped by hand: the console line is the same in every locale.
    QString number = QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
    for (int at = number.indexOf(QLatin1Char('.')) - 3; at > 0; at -= 3)
        number.insert(at, QLatin1Char(','));
    return number + QStringLiteral(" MiB");
}

// The answer's status, or 0 when none came (a network failure).
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isPassingTrouble(int status)
{
    return status == 408 || status == 429 || status >= 500;
}

} // namespace

QString DeltaTransfer::Result::reuseLine() const
{
    return QStringLiteral("Reused %1 of %2 from the installed file; fetched %3 in %4 range%5.")
        .arg(mebibyteText(reusedBytes), mebibyteText(fileSize), mebibyteText(fetchedBytes))
        .arg(ranges)
        .arg(ranges == 1 ? QString() : QStringLiteral("s"));
}

std::string DeltaTransfer::resumeNoteFor(const std::string &digest)
{
    return "delta " + digest;
}

std::int64_t DeltaTransfer::indexSizeCap(std::int64_t fileSize)
{
    return fileSize / 64 + 64 * 1024;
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
}

void DeltaTransfer::start()
{
    QTimer::singleShot(0, this, &DeltaTransfer::fetchIndex);
}

void DeltaTransfer::abort()
{
    interrupt(QStringLiteral("stopped"));
}

QNetworkReply *DeltaTransfer::get(const QUrl &url, const QByteArray &range)
{
    QNetworkRequest httpRequest(url);
    httpRequest.setRawHeader("Accept-Encoding", "identity");
    // A redirect is a surprise like any other: the whole download reports it.
    httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    httpRequest.setTransferTimeout(silenceTimeoutMs);
    if (!range.isEmpty())
        httpRequest.setRawHeader("Range", range);
    return network->get(httpRequest);
}

void DeltaTransfer::fetchIndex()
{
    if (ended)
        return;
    if (!request.target || !request.target->isOpen()) {
        fallBack(QStringLiteral("no temporary file to assemble in"));
        return;
    }
    const std::int64_t cap = indexSizeCap(request.size >= 0 ? request.size : 0);
    indexReply = get(request.indexUrl, {});
    connect(indexReply, &QNetworkReply::readyRead, this, [this, cap] {
        indexBytes += indexReply->readAll();
        if (request.size >= 0 && indexBytes.size() > cap)
            fallBack(QStringLiteral("the chunk index is too large"));
    });
    connect(indexReply, &QNetworkReply::finished, this, &DeltaTransfer::onIndexFinished);
}

void DeltaTransfer::onIndexFinished()
{
    QNetworkReply *reply = std::exchange(indexReply, nullptr);
    reply->deleteLater();
    if (ended)
        return;
    indexBytes += reply->readAll();
    const int status = statusOf(reply);
    if (request.size >= 0 && indexBytes.size() > indexSizeCap(request.size)) {
        fallBack(QStringLiteral("the chunk index is too large"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fallBack(status == 404 ? QStringLiteral("no chunk index on the server")
                               : QStringLiteral("the chunk index could not be fetched: ") +
                                     reply->errorString());
        return;
    }
    std::string error;
    if (!ChunkIndex::parse(std::string_view(indexBytes.constData(), std::size_t(indexBytes.size())),
                           &index, &error)) {
        fallBack(QStringLiteral("the chunk index is damaged: ") + QString::fromStdString(error));
        return;
    }
    indexBytes = QByteArray();
    if (Sha256Stream::hexText(index.fileDigest.data()) != request.digest) {
        fallBack(QStringLiteral("the chunk index names another file"));
        return;
    }
    if (request.size >= 0 && index.fileSize != std::uint64_t(request.size)) {
        fallBack(QStringLiteral("the chunk index has another size"));
        return;
    }
    if (request.size < 0 &&
        std::int64_t(index.serialize().size()) > indexSizeCap(std::int64_t(index.fileSize))) {
        fallBack(QStringLiteral("the chunk index is too large"));
        return;
    }
    outcome.fileSize = index.fileSize;
    scanOldFile();
}

void DeltaTransfer::scanOldFile()
{
    ReplacementFile *target = request.target;
    const bool resumable =
        target->size() > 0 && target->resumeNote() == resumeNoteFor(request.digest);
    scanner = std::thread([this, target, resumable] {
        if (resumable) {
            // Whole chunks from the start of the part that match the index
            // are good; the first that does not ends what can be kept.
            Sha256Stream running;
            Sha256Stream chunkHash;
            std::size_t chunk = 0;
            std::uint64_t inChunk = 0;
            bool good = true;
            target->readBack([&](const char *data, std::size_t size) {
                while (size > 0 && good && chunk < index.chunks.size()) {
                    const Chunk &expected = index.chunks[chunk];
                    const std::size_t take =
                        std::size_t(std::min<std::uint64_t>(expected.length - inChunk, size));
                    chunkHash.add(data, take);
                    running.add(data, take);
                    data += take;
                    size -= take;
                    inChunk += take;
                    if (inChunk == expected.length) {
                        good =
                            chunkHash.digestText() == Sha256Stream::hexText(expected.digest.data());
                        if (good) {
                            ++chunk;
                            resumedChunks = chunk;
                            resumedHash = running;
                        }
                        chunkHash.reset();
                        inChunk = 0;
                    }
                }
                return good && !stopScan;
            });
        }
        FileChunks old = chunkFile(request.oldPath.c_str(), index.parameters, WholeDigest::Skip,
                                   [this] { return stopScan.load(); });
        oldChunks = std::move(old.chunks);
        oldScanComplete = old.complete;
        QMetaObject::invokeMethod(this, &DeltaTransfer::onScanFinished, Qt::QueuedConnection);
    });
}

void DeltaTransfer::onScanFinished()
{
    if (scanner.joinable())
        scanner.join();
    if (ended)
        return;
    if (!oldScanComplete) {
        fallBack(QStringLiteral("the installed file could not be read"));
        return;
    }
    ReplacementFile *target = request.target;
    const std::uint64_t kept = resumedChunks == 0 ? 0
                                                  : index.chunks[resumedChunks - 1].offset +
                                                        index.chunks[resumedChunks - 1].length;
    if (std::uint64_t(target->size()) != kept) {
        // The part goes past its last good chunk and cannot be cut back.
        resumedChunks = 0;
        resumedHash.reset();
        if (target->size() != 0 && !target->restart()) {
            fallBack(QString::fromStdString(target->errorString()));
            return;
        }
    }
    if (!target->setResumeNote(resumeNoteFor(request.digest))) {
        fallBack(QString::fromStdString(target->errorString()));
        return;
    }

    plan = planDelta(index, oldChunks);
    oldChunks = std::vector<Chunk>();
    if (!plan.worthIt) {
        fallBack(QStringLiteral("more than half of the file changed"));
        return;
    }
    oldFile.setFileName(QFile::decodeName(request.oldPath.c_str()));
    if (!oldFile.open(QIODevice::ReadOnly)) {
        fallBack(QStringLiteral("the installed file could not be opened"));
        return;
    }

    // Ranges before the kept part are done; one that reaches into it starts
    // after it.
    std::vector<FetchRange> ranges;
    for (FetchRange range : plan.ranges) {
        const std::size_t end = range.firstChunk + range.chunkCount;
        if (end <= resumedChunks)
            continue;
        if (range.firstChunk < resumedChunks) {
            range.chunkCount = end - resumedChunks;
            range.firstChunk = resumedChunks;
            range.length -= index.chunks[resumedChunks].offset - range.offset;
            range.offset = index.chunks[resumedChunks].offset;
        }
        ranges.push_back(range);
    }
    plan.ranges = std::move(ranges);

    nextChunk = resumedChunks;
    wholeHash = resumedHash;
    assembled = kept;
    emit progress(qint64(assembled), qint64(index.fileSize));
    requestMoreRanges();
    assemble();
}

void DeltaTransfer::requestMoreRanges()
{
    while (!ended && inFlight.size() < qMax(1, request.maxInFlight) &&
           nextRange < plan.ranges.size()) {
        auto *pending = new PendingRange;
        pending->range = plan.ranges[nextRange++];
        const std::uint64_t last = pending->range.offset + pending->range.length - 1;
        pending->reply =
            get(request.fileUrl, "bytes=" + QByteArray::number(qulonglong(pending->range.offset)) +
                                     '-' + QByteArray::number(qulonglong(last)));
        inFlight.append(pending);
        ++outcome.ranges;
        connect(pending->reply, &QNetworkReply::readyRead, this, [this, pending] {
            const int status = statusOf(pending->reply);
            if (status != 206) {
                // Not a range (a 200 would bring the whole file): judged at once.
                judgeRangeAnswer(pending, pending->reply, status);
                return;
            }
            pending->body += pending->reply->readAll();
            if (std::uint64_t(pending->body.size()) > pending->range.length)
                fallBack(QStringLiteral("a range came longer than asked for"));
        });
        connect(pending->reply, &QNetworkReply::finished, this, [this, pending] {
            QNetworkReply *reply = std::exchange(pending->reply, nullptr);
            reply->deleteLater();
            if (ended)
                return;
            const int status = statusOf(reply);
            if (status == 206)
                pending->body += reply->readAll();
            judgeRangeAnswer(pending, reply, status);
        });
    }
}

void DeltaTransfer::judgeRangeAnswer(PendingRange *pending, QNetworkReply *reply, int status)
{
    const QByteArray expectedRange =
        "bytes " + QByteArray::number(qulonglong(pending->range.offset)) + '-' +
        QByteArray::number(qulonglong(pending->range.offset + pending->range.length - 1)) + '/' +
        QByteArray::number(qulonglong(index.fileSize));
    if (status == 0 || isPassingTrouble(status)) {
        interrupt(QStringLiteral("a range could not be fetched: ") + reply->errorString());
    } else if (status == 200) {
        fallBack(QStringLiteral("the server sent the whole file for a range"));
    } else if (status != 206) {
        fallBack(QStringLiteral("a range was answered with status %1").arg(status));
    } else if (reply->rawHeader("Content-Range") != expectedRange) {
        fallBack(QStringLiteral("a range came with a wrong Content-Range"));
    } else if (reply->error() != QNetworkReply::NoError ||
               std::uint64_t(pending->body.size()) != pending->range.length) {
        interrupt(QStringLiteral("a range was cut short: ") + reply->errorString());
    } else {
        pending->complete = true;
        outcome.fetchedBytes += pending->range.length;
        assemble();
    }
}

void DeltaTransfer::assemble()
{
    assemblyQueued = false;
    std::uint64_t budget = copyBytesPerTurn;
    QByteArray copy;
    while (!ended && nextChunk < index.chunks.size()) {
        const Chunk &chunk = index.chunks[nextChunk];
        if (plan.copyFrom[nextChunk] != DeltaPlan::fetched) {
            if (budget < chunk.length && budget != copyBytesPerTurn) {
                // Let the event loop breathe; continue on its next turn.
                if (!assemblyQueued) {
                    assemblyQueued = true;
                    QTimer::singleShot(0, this, &DeltaTransfer::assemble);
                }
                return;
            }
            budget -= qMin(budget, chunk.length);
            copy.resize(int(chunk.length));
            if (!oldFile.seek(qint64(plan.copyFrom[nextChunk])) ||
                oldFile.read(copy.data(), copy.size()) != copy.size()) {
                fallBack(QStringLiteral("the installed file could not be read"));
                return;
            }
            if (!writeChunk(nextChunk, copy.constData()))
                return;
            outcome.reusedBytes += chunk.length;
            continue;
        }
        if (inFlight.isEmpty() || !inFlight.front()->complete)
            return; // its range is on the way
        PendingRange *front = inFlight.front();
        if (!writeChunk(nextChunk, front->body.constData() + (chunk.offset - front->range.offset)))
            return;
        if (nextChunk == front->range.firstChunk + front->range.chunkCount) {
            inFlight.removeFirst();
            delete front;
            requestMoreRanges();
        }
    }
    if (!ended && nextChunk == index.chunks.size())
        finishAssembly();
}

bool DeltaTransfer::writeChunk(std::size_t chunkIndex, const char *data)
{
    const Chunk &chunk = index.chunks[chunkIndex];
    Sha256Stream hash;
    hash.add(data, std::size_t(chunk.length));
    if (hash.digestText() != Sha256Stream::hexText(chunk.digest.data())) {
        fallBack(QStringLiteral("chunk %1 does not match its digest").arg(chunkIndex));
        return false;
    }
    if (!request.target->write(data, std::size_t(chunk.length))) {
        fallBack(QString::fromStdString(request.target->errorString()));
        return false;
    }
    wholeHash.add(data, std::size_t(chunk.length));
    assembled += chunk.length;
    ++nextChunk;
    emit progress(qint64(assembled), qint64(index.fileSize));
    return true;
}

void DeltaTransfer::finishAssembly()
{
    if (wholeHash.digestText() != request.digest) {
        fallBack(QStringLiteral("the assembled file does not match the patch list"));
        return;
    }
    end(Outcome::Done, QString());
}

void DeltaTransfer::fallBack(const QString &reason)
{
    if (ended)
        return;
    // The whole download starts from an empty part.
    if (request.target && request.target->isOpen())
        request.target->restart();
    end(Outcome::FallBack, reason);
}

void DeltaTransfer::interrupt(const QString &reason)
{
    end(Outcome::Interrupted, reason);
}

// The scan may be reading the target: it stops within a MiB, and the caller
// gets the target back untouched by it. No reply reaches this object again.
void DeltaTransfer::stopWork()
{
    stopScan = true;
    if (scanner.joinable())
        scanner.join();
    for (PendingRange *pending : std::as_const(inFlight)) {
        if (pending->reply) {
            pending->reply->disconnect(this);
            pending->reply->abort();
            pending->reply->deleteLater();
        }
        delete pending;
    }
    inFlight.clear();
    if (indexReply) {
        indexReply->disconnect(this);
        indexReply->abort();
        indexReply->deleteLater();
        indexReply = nullptr;
    }
}

void DeltaTransfer::end(Outcome result, const QString &reason)
{
    if (ended)
        return;
    ended = true;
    stopWork();
    oldFile.close();
    outcome.outcome = result;
    outcome.reason = reason;
    emit finished(outcome);
}
