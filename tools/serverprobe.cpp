/*
 * Asks a patch server and its mirrors for what a patcher would ask and records what each answer
 * means for players. run() sends each host through probeHost, which fetches the lists, checks
 * their signature, looks up each listed file, downloads a sample and tests ranges and resumes on
 * big files. Later steps build on earlier ones: the patch list names the files, and headOf
 * supplies the sizes and validators the range tests need. Requests go through ask or askRange, and
 * results are collected by add in the shared findings. The first host's lists are kept so that
 * mirrors can be compared with them.
 */
#include "tools/serverprobe.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QRandomGenerator>

#include <algorithm>
#include <ctime>

#include "files/hexdigits.h"
#include "transfer/chunkindexfetch.h"
#include "transfer/downloadfile.h"
#include "transfer/httpanswer.h"
#include "verify/chunkindex.h"
#include "verify/listsignature.h"
#include "verify/sha256stream.h"
#include "verify/urlpath.h"

namespace {

using Severity = ProbeFinding::Severity;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// The patcher reads an error's body no further than this.
constexpr qint64 errorBodyCap = 64 * 1024;
// File lines of one kind beyond this are summed up in one.
constexpr int namedFilesCap = 10;

// Gives a missing header a visible word in messages.
QString quoted(const QByteArray &value)
{
    return QString::fromLatin1(value.isEmpty() ? QByteArray("none") : value);
}

// Why an answer that was no file is no file, in a few words.
QString failureOf(const RangeRequest::Seen &result)
{
    // The order decides the wording: a stall is named first even if a status had arrived, and the
    // status is looked at only once an answer is known to exist.
    if (result.stalled)
        return result.errorString;
    if (!result.answered())
        return QStringLiteral("no answer (%1)").arg(result.errorString);
    const int status = result.answer.status;
    if (HttpAnswer::isRedirectStatus(status))
        return QStringLiteral("the server redirects it (%1 to %2), and the patcher follows no "
                              "redirect")
            .arg(status)
            .arg(quoted(result.answer.header("Location")));
    if (status >= 400)
        return QStringLiteral("the server answers %1").arg(status);
    return QStringLiteral("it was cut short (%1)").arg(result.errorString);
}

} // namespace

ServerProbe::ServerProbe(Options options)
    : options(std::move(options))
    , listLimits(DownloadFile::defaultLimits())
{
    // A patch file's transfer as the patch downloader makes it.
    fileLimits.resumeThreshold = bigFileSize;
    // The parameter hides the member and has been moved from, so the member has to be reached
    // through this.
    if (!this->options.url.endsWith(QLatin1Char('/')))
        this->options.url += QLatin1Char('/');
    for (QString &mirror : this->options.mirrors)
        if (!mirror.endsWith(QLatin1Char('/')))
            mirror += QLatin1Char('/');
}

// The network manager lives only as long as this call, and the requests made by ask and askRange
// use it through the member pointer, so the checks work only from within run(). The patch server
// has to come first, since the mirrors are compared with its lists. It goes by an empty host name
// in the findings.
std::vector<ProbeFinding> ServerProbe::run()
{
    QNetworkAccessManager manager;
    network = &manager;
    findings.clear();
    probeHost(options.url, QString());
    for (const QString &mirror : qAsConst(options.mirrors))
        probeHost(mirror, mirror);
    network = nullptr;
    return findings;
}

// Agrees with verdict(): both turn on whether there is a Problem, and warnings change only the
// text.
bool ServerProbe::passes(const std::vector<ProbeFinding> &findings)
{
    return std::none_of(findings.begin(), findings.end(), [](const ProbeFinding &finding) {
        return finding.severity == Severity::Problem;
    });
}

QString ServerProbe::verdict(const std::vector<ProbeFinding> &findings)
{
    const auto count = [&](Severity severity) {
        return std::count_if(findings.begin(), findings.end(),
                             [&](const ProbeFinding &f) { return f.severity == severity; });
    };
    const auto problems = count(Severity::Problem);
    const auto warnings = count(Severity::Warning);
    if (problems == 0)
        return QStringLiteral("verdict: players get the whole set right and by its changed "
                              "bytes (%1 warning(s)).")
            .arg(warnings);
    return QStringLiteral("verdict: %1 problem(s), %2 warning(s): players do not get the whole "
                          "set right, or pay more than its changed bytes.")
        .arg(problems)
        .arg(warnings);
}

// Each unit starts at its exact power of 1024: 1023 gives "1023 bytes" and 1536 gives "1.5 KiB".
// Rounding to one decimal comes after the unit is chosen, so 1048575 reads "1024.0 KiB".
QString ServerProbe::sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(double(bytes) / 1024, 0, 'f', 1);
    if (bytes < 1024LL * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(double(bytes) / (1024 * 1024 * 1024), 0, 'f', 1);
}

void ServerProbe::probeHost(const QString &base, const QString &host)
{
    Lists lists;
    lists.patchListArrived =
        fetchList(base, host, QStringLiteral("patchlist.txt"), &lists.patchList);
    if (!lists.patchListArrived)
        return; // nothing else can be known
    // A missing folder list is reported by fetchList but does not end the probe, since the file
    // checks need only the patch list.
    lists.folderListArrived =
        fetchList(base, host, QStringLiteral("folders.txt"), &lists.folderList);
    if (!options.publicKeyPem.empty())
        checkSignature(base, host, lists);
    if (host.isEmpty())
        firstHostLists = lists;
    else
        compareWithFirstHost(host, lists);

    // The entries are pointed to by each ServedFile, so this list must outlive files and
    // everything done with them.
    const PatchList list = PatchList::parse(
        std::string_view(lists.patchList.constData(), std::size_t(lists.patchList.size())));
    const std::vector<ServedFile> files = findFiles(base, host, list);
    checkDigests(host, files);

    const ServedFile *firstBig = nullptr;
    for (const ServedFile &file : files) {
        // A file whose size is unknown and negative is passed over here as well.
        if (file.size < bigFileSize)
            continue;
        // Every big file has its index and a range checked, but the validator, resume and 416
        // checks further down run on the first one alone. The pointer stays good because files is
        // not changed after findFiles returns it.
        if (!firstBig)
            firstBig = &file;
        checkBigFile(base, host, file);
    }
    if (!firstBig) {
        add(Severity::Ok, QStringLiteral("big-files"), host,
            QStringLiteral("no listed file of %1 or more: every changed file is downloaded "
                           "whole, as the patcher does for small files")
                .arg(sizeText(bigFileSize)));
        return;
    }
    checkValidators(host, *firstBig);
    checkResumes(host, *firstBig);
    checkUnsatisfiableRange(host, *firstBig);
}

// Taken as the list downloader takes a list: a 200 with a stated length,
// not compressed, not redirected, under the size cap.
bool ServerProbe::fetchList(const QString &base, const QString &host, const QString &name,
                            QByteArray *body)
{
    // Sets only the wording of the consequence; a failure of either list is recorded as a Problem.
    const bool indispensable = name == QLatin1String("patchlist.txt");
    const QString consequence =
        indispensable ? QStringLiteral("players cannot patch at all")
                      : QStringLiteral("players' patch runs go on without %1, so files in new "
                                       "folders fail (and a patcher with a key refuses the set)")
                            .arg(name);
    // The same cap limits what is kept and what is read, so a list within the cap is kept whole
    // and a longer one shows up as overRead.
    const RangeRequest::Seen result =
        ask(QUrl(base + name), listLimits, {}, listLimits.sizeCap, listLimits.sizeCap);
    QString failure;
    // The head is judged before the transfer, so that a wrong status or header is named rather
    // than the network error it may have led to. An unanswered request has no head to judge and is
    // caught by the last test. Each later test runs only while no reason has been found.
    if (result.answered()) {
        const HttpAnswer::HeadVerdict head =
            result.answer.judgeHead(HttpAnswer::Request(listLimits, name, 0, -1));
        if (head.action == HttpAnswer::HeadVerdict::Action::Fail)
            failure = head.errorString;
        else if (head.action == HttpAnswer::HeadVerdict::Action::DiscardBody)
            failure = failureOf(result);
    }
    if (failure.isEmpty() && result.overRead)
        failure = HttpAnswer::tooLargeText(name, listLimits.sizeCap);
    if (failure.isEmpty() &&
        (!result.answered() || result.stalled || result.error != QNetworkReply::NoError))
        failure = failureOf(result);
    if (!failure.isEmpty()) {
        add(Severity::Problem, QStringLiteral("lists"), host,
            QStringLiteral("%1: %2: %3").arg(consequence, name, failure));
        return false;
    }
    *body = result.body;
    add(Severity::Ok, QStringLiteral("lists"), host,
        QStringLiteral("%1: 200, %2, stated length, not compressed, not redirected")
            .arg(name, sizeText(body->size())));
    return true;
}

void ServerProbe::checkSignature(const QString &base, const QString &host, const Lists &lists)
{
    const QString check = QStringLiteral("signature");
    TransferLimits limits = listLimits;
    // A signature file has a limit of its own, so the copied list limits get that cap and keep
    // their other settings.
    limits.sizeCap = qint64(ListSignature::maximumFileSize);
    const QString name = QString::fromLatin1(ListSignature::fileName);
    const RangeRequest::Seen result =
        ask(QUrl(base + name), limits, {}, limits.sizeCap, limits.sizeCap);
    const QString refused = QStringLiteral("players with a key refuse the set: ");
    // The body is parsed only after a complete 200, so that an error page is reported as a failed
    // request and not as a damaged signature.
    if (!result.answered() || result.answer.status != 200 ||
        result.error != QNetworkReply::NoError || result.overRead)
        return add(Severity::Problem, check, host,
                   refused + QStringLiteral("%1: %2").arg(name, result.overRead
                                                                    ? QStringLiteral("too large")
                                                                    : failureOf(result)));
    ListSignature signature;
    std::string error;
    if (!ListSignature::parse(
            std::string_view(result.body.constData(), std::size_t(result.body.size())), &signature,
            &error))
        return add(
            Severity::Problem, check, host,
            refused + QStringLiteral("%1 is damaged: %2").arg(name, QString::fromStdString(error)));
    const auto view = [](const QByteArray &bytes) {
        return std::string_view(bytes.constData(), std::size_t(bytes.size()));
    };
    // The signature is tested against the bytes as they were received, before any parsing of the
    // lists. A single changed byte, such as a converted line ending, makes it fail.
    if (!signature.verify(options.publicKeyPem, view(lists.patchList), view(lists.folderList)))
        return add(Severity::Problem, check, host,
                   refused + QStringLiteral("the signature does not match the lists under this "
                                            "key (lists changed after signing, or another key)"));
    if (!signature.expiry)
        return add(Severity::Ok, check, host,
                   QStringLiteral("valid, serial %1, never expires").arg(signature.serial));
    // Both sides are signed, so an expiry in the past gives a negative number.
    const qint64 left = qint64(*signature.expiry) - qint64(std::time(nullptr));
    // Whole days, rounded down: 6 days and 23 hours count as 6 and bring the warning, exactly 7
    // days do not. The last day before the expiry reads as 0 days and is still valid, which is why
    // the expired case tests left and not days.
    const qint64 days = left / 86400;
    const QString expires = QString::fromStdString(ListSignature::utcText(*signature.expiry));
    if (left <= 0)
        return add(Severity::Problem, check, host,
                   refused + QStringLiteral("serial %1 expired at %2; sign the lists again")
                                 .arg(signature.serial)
                                 .arg(expires));
    add(days < 7 ? Severity::Warning : Severity::Ok, check, host,
        QStringLiteral("valid, serial %1, expires in %2 day(s) (%3)%4")
            .arg(signature.serial)
            .arg(days)
            .arg(expires, days < 7
                              ? QStringLiteral(": sign the lists again before players refuse them")
                              : QString()));
}

void ServerProbe::compareWithFirstHost(const QString &host, const Lists &lists)
{
    const auto same = [](const QByteArray &a, const QByteArray &b) {
        return QCryptographicHash::hash(a, QCryptographicHash::Sha256) ==
               QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    };
    // Without the patch server's list there is nothing to compare with, and its absence already
    // stands in the findings.
    if (!firstHostLists.patchListArrived)
        return;
    QStringList differing;
    if (!same(lists.patchList, firstHostLists.patchList))
        differing << QStringLiteral("patchlist.txt");
    // A folder list that is missing on either side is not called a difference here; fetchList has
    // reported it for its host.
    if (lists.folderListArrived && firstHostLists.folderListArrived &&
        !same(lists.folderList, firstHostLists.folderList))
        differing << QStringLiteral("folders.txt");
    if (differing.isEmpty())
        return add(Severity::Ok, QStringLiteral("mirror-lists"), host,
                   QStringLiteral("the same lists as the patch server, byte for byte"));
    add(Severity::Problem, QStringLiteral("mirror-lists"), host,
        QStringLiteral("players who fall over to this mirror get another set: %1 differs from "
                       "the patch server's (a mirror not yet synced?)")
            .arg(differing.join(QStringLiteral(" and "))));
}

// Returns only the files that answered, so the checks after it do not report an unreachable file
// again. Each result points into list, which the caller has to keep alive.
std::vector<ServerProbe::ServedFile>
ServerProbe::findFiles(const QString &base, const QString &host, const PatchList &list)
{
    std::vector<ServedFile> files;
    QStringList failures;
    qint64 total = 0;
    for (const PatchListEntry &entry : list.entries()) {
        ServedFile file;
        file.entry = &entry;
        file.path = QString::fromStdString(entry.localPath);
        // The address the patcher asks for this entry.
        file.url = QUrl::fromEncoded(
            (base.toUtf8() + QByteArray::fromStdString(urlPathOf(entry.joinedPath()))),
            QUrl::TolerantMode);
        QString failure;
        if (!headOf(&file, &failure)) {
            failures << QStringLiteral("%1 (%2)").arg(file.path, failure);
            continue;
        }
        // A negative, unknown size adds nothing instead of lowering the total.
        total += qMax<qint64>(file.size, 0);
        files.push_back(file);
    }
    // With 25 failures, ten get a line of their own and one more line speaks of the other 15, so a
    // server that lacks the whole set does not flood the output.
    for (int i = 0; i < failures.size() && i < namedFilesCap; ++i)
        add(Severity::Problem, QStringLiteral("files"), host,
            QStringLiteral("players fail %1").arg(failures.at(i)));
    if (failures.size() > namedFilesCap)
        add(Severity::Problem, QStringLiteral("files"), host,
            QStringLiteral("players fail %1 more listed files")
                .arg(failures.size() - namedFilesCap));
    if (failures.isEmpty())
        add(Severity::Ok, QStringLiteral("files"), host,
            QStringLiteral("all %1 listed files reachable, %2 in all")
                .arg(files.size())
                .arg(sizeText(total)));
    return files;
}

// HEAD, or where the server refuses it, the first byte: either tells the
// file's length and its validators.
bool ServerProbe::headOf(ServedFile *file, QString *failure)
{
    RangeRequest::Seen result = ask(file->url, fileLimits, {}, 0, 0, true);
    bool byRange = false;
    // 405 and 501 say that the method is not supported, not that the file is missing. Other
    // statuses, 404 among them, are kept and judged below without a second request.
    if (!result.answered() || result.answer.status == 405 || result.answer.status == 501) {
        // The read limit of one byte matches the range asked for, so a server that ignores Range
        // and starts sending the whole file is not read to its end.
        result = ask(file->url, fileLimits, {{"Range", "bytes=0-0"}}, 0, 1);
        byRange = true;
    }
    if (!result.answered() || result.stalled) {
        *failure = failureOf(result);
        return false;
    }
    const HttpAnswer::HeadVerdict head =
        result.answer.judgeHead(HttpAnswer::Request(fileLimits, file->path, 0, -1));
    // A 206 is what the one-byte fallback hopes for, so a Fail verdict on it does not count.
    if (head.action == HttpAnswer::HeadVerdict::Action::Fail && result.answer.status != 206) {
        *failure = head.errorString;
        return false;
    }
    if (result.answer.status != 200 && result.answer.status != 206) {
        *failure = failureOf(result);
        return false;
    }
    const QByteArray range = result.answer.header("Content-Range");
    // The length of a one-byte answer is 1, so the file's size is taken from behind the slash:
    // "bytes 0-0/5000" gives 5000. This is tried before Content-Length for that reason.
    if (byRange && result.answer.status == 206 && range.contains('/'))
        file->size = range.mid(range.lastIndexOf('/') + 1).trimmed().toLongLong();
    else if (result.answer.contentLength)
        file->size = *result.answer.contentLength;
    file->lastModified = result.answer.header("Last-Modified").trimmed();
    file->etag = result.answer.header("ETag").trimmed();
    return true;
}

// Downloads each sampled file in full and compares its SHA-256 with the patch list. The body is
// not kept; the digest and the byte count come with the answer, so big files cost no memory here.
// The tests run from no complete answer through too many bytes to a wrong digest, and each file
// gets the first that applies.
void ServerProbe::checkDigests(const QString &host, const std::vector<ServedFile> &files)
{
    const std::vector<const ServedFile *> sample = sampleOf(files);
    int stale = 0;
    for (const ServedFile *file : sample) {
        // The size learnt by headOf is the read limit, so bytes beyond it set overRead; -1 is
        // passed when the size is not known.
        const RangeRequest::Seen result =
            ask(file->url, fileLimits, {}, 0, file->size >= 0 ? file->size : -1);
        QString failure;
        if (!result.answered() || result.stalled || result.answer.status != 200 ||
            result.error != QNetworkReply::NoError)
            failure = QStringLiteral("players fail %1: %2").arg(file->path, failureOf(result));
        else if (result.overRead)
            failure = QStringLiteral("players fail %1: the server sends more bytes than the "
                                     "length it states")
                          .arg(file->path);
        else if (result.digest != file->entry->digest)
            failure = QStringLiteral("players fail %1 after downloading it (%2): the server's "
                                     "bytes do not match patchlist.txt (a cache not purged "
                                     "after publishing?)")
                          .arg(file->path, sizeText(result.bodyBytes));
        if (failure.isEmpty())
            continue;
        ++stale;
        add(Severity::Problem, QStringLiteral("digests"), host, failure);
    }
    if (stale == 0)
        add(Severity::Ok, QStringLiteral("digests"), host,
            QStringLiteral("%1 %2 downloaded whole, each matches patchlist.txt")
                .arg(sample.size())
                .arg(options.full ? QStringLiteral("files (all)")
                                  : QStringLiteral("sampled files (the newest and a few at "
                                                   "random; --full for all)")));
}

// Returns pointers into files, which must stay unchanged while the sample is in use. With 100
// files, newestSample 3 and randomSample 2, it gives the three latest by Last-Modified and two
// different ones out of the other 97.
std::vector<const ServerProbe::ServedFile *>
ServerProbe::sampleOf(const std::vector<ServedFile> &files) const
{
    std::vector<const ServedFile *> all;
    for (const ServedFile &file : files)
        all.push_back(&file);
    const int wanted = options.newestSample + options.randomSample;
    // Past this test there are more files than both samples together, so the iterator sums below
    // stay within the vector.
    if (options.full || int(all.size()) <= wanted)
        return all;
    const auto modified = [](const ServedFile *file) {
        // HTTP's one date form (RFC 9110, 5.6.7), read the same on every Qt.
        QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(file->lastModified),
                                                 QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
        // The quoted 'GMT' in the format is matched as mere text and sets no time zone, so the
        // time has to be declared UTC here.
        time.setTimeSpec(Qt::UTC);
        // A missing or unreadable date counts as the oldest and sorts to the end; the stable sort
        // leaves files with equal dates in list order.
        return time.isValid() ? time.toSecsSinceEpoch() : qint64(0);
    };
    std::stable_sort(all.begin(), all.end(), [&](const ServedFile *a, const ServedFile *b) {
        return modified(a) > modified(b);
    });
    std::vector<const ServedFile *> sample(all.begin(), all.begin() + options.newestSample);
    std::vector<const ServedFile *> rest(all.begin() + options.newestSample, all.end());
    for (int i = 0; i < options.randomSample && !rest.empty(); ++i) {
        const std::size_t pick = QRandomGenerator::global()->bounded(quint32(rest.size()));
        sample.push_back(rest[pick]);
        // Taken out of rest so that the same file cannot be drawn twice.
        rest.erase(rest.begin() + std::ptrdiff_t(pick));
    }
    return sample;
}

// Tests what a delta download of one big file needs: first its chunk index, then a range of the
// file itself. The second test runs even when the first fails, so one probe shows both faults.
void ServerProbe::checkBigFile(const QString &base, const QString &host, const ServedFile &file)
{
    // Opens the problem texts of this method, since each of these faults has the same cost for
    // players.
    const QString whole = QStringLiteral("players download %1 whole (%2) instead of its "
                                         "changed bytes")
                              .arg(file.path, sizeText(file.size));
    // The index, asked for as the patcher asks: whole, beside the lists.
    const std::string &digest = file.entry->digest;
    QByteArray indexBytes;
    const RangeRequest::End indexEnd =
        askRange(QUrl(base + QString::fromStdString(ChunkIndex::pathFor(digest))), {},
                 ChunkIndexFetch::indexSizeCap(file.size), &indexBytes);
    ChunkIndex index;
    QString indexFailure;
    std::string error;
    // From here on the tests build on each other: an index is parsed only if it arrived, and its
    // digest and size are compared only if it parsed.
    if (indexEnd.action != RangeRequest::Action::Accept)
        indexFailure = indexEnd.cause;
    else if (!ChunkIndex::parse(
                 std::string_view(indexBytes.constData(), std::size_t(indexBytes.size())), &index,
                 &error))
        indexFailure =
            QStringLiteral("the chunk index is damaged (%1)").arg(QString::fromStdString(error));
    else if (hexText(index.fileDigest.data(), index.fileDigest.size()) != digest ||
             qint64(index.fileSize) != file.size)
        indexFailure = QStringLiteral("the chunk index does not match the served file (run make "
                                      "again and publish corvan2-chunks/ with the lists)");
    if (!indexFailure.isEmpty()) {
        add(Severity::Problem, QStringLiteral("chunk-index"), host,
            QStringLiteral("%1: %2").arg(whole, indexFailure));
        // A rejected index may already hold chunks. Clearing them sends the range test below to
        // its fallback, so it does not rely on an index that failed.
        index.chunks.clear();
    } else {
        add(Severity::Ok, QStringLiteral("chunk-index"), host,
            QStringLiteral("%1: present, %2 chunks, matches the file, served uncompressed")
                .arg(file.path)
                .arg(index.chunks.size()));
    }

    // One range as a delta asks for it: a chunk from the middle, or without
    // an index 64 KiB from there.
    HttpAnswer::RangeAsk range;
    range.fileSize = file.size;
    const Chunk *chunk = nullptr;
    if (!index.chunks.empty()) {
        // Of ten chunks this takes the one at index 5. The pointer stays valid because index is
        // not touched again.
        chunk = &index.chunks[index.chunks.size() / 2];
        range.offset = qint64(chunk->offset);
        range.length = qint64(chunk->length);
    } else {
        range.offset = file.size / 2;
        // Limited to what is left of the file: one of 100 KiB, with the offset at 50 KiB, would be
        // asked for 50 KiB.
        range.length = qMin<qint64>(64 * 1024, file.size - range.offset);
    }
    QByteArray bytes;
    const RangeRequest::End end = askRange(file.url, range, range.length, &bytes);
    if (end.action != RangeRequest::Action::Accept)
        return add(Severity::Problem, QStringLiteral("ranges"), host,
                   QStringLiteral("%1: %2").arg(whole, end.cause));
    Sha256Stream bytesDigest;
    bytesDigest.add(bytes.constData(), std::size_t(bytes.size()));
    // The content can be checked only against a chunk; in the fallback an accepted range is all
    // that is tested.
    if (chunk && bytesDigest.digestText() != hexText(chunk->digest.data(), chunk->digest.size()))
        return add(Severity::Problem, QStringLiteral("ranges"), host,
                   QStringLiteral("%1, and it may then fail its digest: the server's bytes do not "
                                  "match the chunk index (a cache not purged after publishing?)")
                       .arg(whole));
    add(Severity::Ok, QStringLiteral("ranges"), host,
        QStringLiteral("%1: a range answered 206 with the right Content-Range%2")
            .arg(file.path, chunk ? QStringLiteral(" and the chunk index's bytes") : QString()));
}

// The patcher continues a broken download of a big file with an open range
// and If-Range: a server that changed the file must send it whole.
void ServerProbe::checkResumes(const QString &host, const ServedFile &file)
{
    const QString check = QStringLiteral("if-range");
    QByteArray outdated;
    // A weak ETag, marked by W/, may not be used in If-Range, so such a file is tested by its date
    // if it has one. The invented values are meant to match no real validator, so the server sees
    // a part that is out of date.
    if (!file.etag.isEmpty() && !file.etag.startsWith("W/"))
        outdated = "\"corvan2-probe-outdated\"";
    else if (!file.lastModified.isEmpty())
        outdated = "Thu, 01 Jan 1970 00:00:00 GMT";
    else
        return; // checkValidators says what that costs
    const qint64 from = file.size / 2;
    // Only the status is judged, so the body is not kept and reading stops at errorBodyCap. The
    // 200 hoped for would otherwise bring the whole big file.
    const RangeRequest::Seen answer =
        ask(file.url, fileLimits,
            {{"Range", "bytes=" + QByteArray::number(from) + '-'}, {"If-Range", outdated}}, 0,
            errorBodyCap);
    const int status = answer.answer.status;
    if (status == 200)
        return add(Severity::Ok, check, host,
                   QStringLiteral("%1: a resume with an outdated validator gets the whole file")
                       .arg(file.path));
    // A file of 1000 bytes is asked for from byte 500. A 206 means the server sent the second half
    // although the validator did not match.
    if (status == 206)
        return add(Severity::Problem, check, host,
                   QStringLiteral("players who resume %1 after it changed on the server get the "
                                  "rest of the new file behind their old part: it fails its "
                                  "digest and is downloaded whole once more (%2): the server "
                                  "ignores If-Range")
                       .arg(file.path, sizeText(file.size)));
    add(Severity::Problem, check, host,
        QStringLiteral("players cannot resume %1: a resume got %2")
            .arg(file.path, failureOf(answer)));
}

// Asks for the same file's head a second time and compares the validators with those from
// findFiles. The test for missing ones comes before the comparison, because two empty pairs would
// count as equal and pass.
void ServerProbe::checkValidators(const QString &host, const ServedFile &file)
{
    const QString check = QStringLiteral("validators");
    ServedFile again = file;
    QString failure;
    if (!headOf(&again, &failure))
        return add(Severity::Problem, check, host,
                   QStringLiteral("%1 answered a second request with %2").arg(file.path, failure));
    if (file.etag.isEmpty() && file.lastModified.isEmpty())
        return add(Severity::Warning, check, host,
                   QStringLiteral("%1 comes with no ETag and no Last-Modified: a resumed "
                                  "download is not guarded, and a file that changed meanwhile "
                                  "is found only by its digest, then downloaded whole again")
                       .arg(file.path));
    // One changed validator is enough for a Problem, even if the other stayed the same.
    if (again.etag != file.etag || again.lastModified != file.lastModified)
        return add(Severity::Problem, check, host,
                   QStringLiteral("players' broken downloads of %1 start over instead of "
                                  "resuming: its validators change between requests (ETag %2 "
                                  "then %3, Last-Modified %4 then %5)")
                       .arg(file.path, quoted(file.etag), quoted(again.etag),
                            quoted(file.lastModified), quoted(again.lastModified)));
    add(Severity::Ok, check, host,
        QStringLiteral("%1: ETag and Last-Modified the same across two requests").arg(file.path));
}

// A part as long as the file is continued from its end: the 416 that
// follows must end, not bring the file.
void ServerProbe::checkUnsatisfiableRange(const QString &host, const ServedFile &file)
{
    const QString check = QStringLiteral("range-416");
    // Positions count from 0, so a file of 1000 bytes ends at byte 999, and "bytes=1000-" starts
    // just behind it. Nothing of the body is kept; the read limit serves to tell a short error
    // text from a long stream.
    const RangeRequest::Seen answer =
        ask(file.url, fileLimits, {{"Range", "bytes=" + QByteArray::number(file.size) + '-'}}, 0,
            errorBodyCap);
    if (answer.answer.status == 416 && answer.overRead)
        return add(Severity::Problem, check, host,
                   QStringLiteral("a 416 for %1 comes with a body of more than %2 (a proxy "
                                  "streaming the file after it?): players' patchers stop reading "
                                  "there and drop the connection, but their link takes what "
                                  "came until then, and the server sends up to the whole file "
                                  "(%3) for nothing each time")
                       .arg(file.path, sizeText(errorBodyCap), sizeText(file.size)));
    if (answer.answer.status == 416)
        return add(
            Severity::Ok, check, host,
            QStringLiteral("%1: a range past the end gets 416 with a short body").arg(file.path));
    // Only a warning, since the download still succeeds and merely costs more. The text shows the
    // bare status if there was an answer, otherwise the reason there was none.
    add(Severity::Warning, check, host,
        QStringLiteral("a range past the end of %1 got %2 instead of 416: players whose kept "
                       "part is complete may download it whole again (%3)")
            .arg(file.path,
                 answer.answered() ? QString::number(answer.answer.status) : failureOf(answer),
                 sizeText(file.size)));
}

// As a delta asks for an index or a range: the same request, watch and
// rules, so a server is judged by what the patcher then does.
RangeRequest::End ServerProbe::askRange(const QUrl &url, const HttpAnswer::RangeAsk &range,
                                        qint64 cap, QByteArray *body)
{
    return ProbeRequest::range(network, fileLimits, url, range, cap, body);
}

// Passes its arguments on as a RangeRequest::Look. keepCap limits the bytes stored in the result
// and readCap the bytes taken from the server, so a caller can read a body without holding it.
RangeRequest::Seen ServerProbe::ask(const QUrl &url, const TransferLimits &limits,
                                    QList<QPair<QByteArray, QByteArray>> headers, qint64 keepCap,
                                    qint64 readCap, bool head)
{
    RangeRequest::Look look;
    look.head = head;
    look.headers = std::move(headers);
    look.keepBytes = keepCap;
    look.readCap = readCap;
    return ProbeRequest::look(network, limits, url, look);
}

// Appends in the order of the checks, which is the order run() returns. As it returns nothing, the
// void checks can write "return add(...)" to record a finding and leave at once.
void ServerProbe::add(Severity severity, const QString &check, const QString &host,
                      const QString &text)
{
    findings.push_back({severity, check, host, text});
}
