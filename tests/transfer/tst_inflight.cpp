#include <QtTest>

#include "files/replacementfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"
#include "verify/digestcache.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

// Big enough to resume with the default threshold (8 MiB).
constexpr int bigSize = 9 * 1024 * 1024;
constexpr int cutAt = 3 * 1024 * 1024 + 123;

DownloadQueue::Limits quick(int inFlight = DownloadManager::defaultLimits().inFlight)
{
    DownloadQueue::Limits limits = DownloadManager::defaultLimits();
    limits.inFlight = inFlight;
    limits.stallTimeoutMs = 500;
    limits.retryDelayMs = 10;
    return limits;
}

QString noteOf(const QString &name)
{
    return QString::fromStdString(ReplacementFile::notePathFor(name.toStdString()));
}

} // namespace

// Transfers in flight together are reported as one at a time, in queue
// order; a big file whose transfer breaks continues where it stopped, on the
// next try or the next run, and the whole file's digest decides.
// The files of the current folder but the digest cache, which a successful
// patch download leaves or not depending on what arrived.
static QStringList filesHereButTheCache()
{
    QStringList files = QDir().entryList(QDir::Files | QDir::Hidden);
    files.removeAll(QString::fromLatin1(DigestCache::fileName));
    return files;
}

class tst_inflight : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearCurrentDirectory(); }

    void laterFilesFirstReportLikeASequentialRun();
    void resume_data();
    void resume();
    void keptPartSurvivesFailedTries_data();
    void keptPartSurvivesFailedTries();
    void closingWhileThePartIsReReadKeepsIt();
    void rangeNotSatisfiable_data();
    void rangeNotSatisfiable();
    void continuedPartOfAnOlderFile_data();
    void continuedPartOfAnOlderFile();
    void outdatedPartIsNotContinuedAgain_data();
    void outdatedPartIsNotContinuedAgain();
    void longNameResumes();
    void quitWithTransfersInFlight();

private:
    struct Run
    {
        bool drained = false;
        QByteArray console; // both streams, in order
        QStringList milestones;
        QStringList lines;
    };
    Run run(ScriptedHttpServer &server, const QStringList &names,
            const DownloadQueue::Limits &limits);
};

tst_inflight::Run tst_inflight::run(ScriptedHttpServer &server, const QStringList &names,
                                    const DownloadQueue::Limits &limits)
{
    Run result;
    DownloadManager downloader(server.baseUrl(), nullptr);
    downloader.setLimits(limits);
    SignalLog log;
    log.watch(&downloader);
    QStringList urls;
    for (const QString &name : names)
        urls << server.baseUrl() + name;
    ConsoleCapture console(ConsoleCapture::Merged);
    downloader.append(urls);
    result.drained = log.waitFor("start", 1, 60000);
    console.stop();
    result.console = console.out();
    result.milestones = log.milestones();
    result.lines = log.lines;
    return result;
}

// Early entries are answered last; one fails with a 404 and one with a wrong
// digest. With eight in flight the player sees exactly what a run with one in
// flight shows: the same lines, the same signals in the same order, each
// file's bar complete before its outcome.
void tst_inflight::laterFilesFirstReportLikeASequentialRun()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    QStringList names;
    QByteArray list;
    for (int i = 0; i < 8; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        const QByteArray body = patternBytes(30000 + 1000 * i, i);
        const QByteArray head =
            ScriptedHttpServer::head(200, {"Content-Length: " + QByteArray::number(body.size())});
        // The first entries wait longest, and arrive in two pieces.
        const int delay = qMax(0, 400 - 100 * i);
        Script script = {Step::wait(delay), Step::send(head + body.left(10000)), Step::wait(20),
                         Step::send(body.mid(10000))};
        if (i == 2)
            script = {Step::wait(delay),
                      Step::send(ScriptedHttpServer::head(404, {"Content-Length: 5"}) + "gone\n")};
        server.setRoute('/' + name.toUtf8(), script);
        list += name.toUtf8() + ' ' + (i == 5 ? sha256Hex("other") : sha256Hex(body)) + '\n';
        names << name;
    }

    QVERIFY(writeTestFile("patchlist.txt", list));
    const Run parallel = run(server, names, quick(8));
    QVERIFY(parallel.drained);
    QVERIFY2(server.maxConcurrentRequests() > 1,
             qPrintable(QString::number(server.maxConcurrentRequests())));
    clearCurrentDirectory();
    QVERIFY(writeTestFile("patchlist.txt", list));
    const Run sequential = run(server, names, quick(1));
    QVERIFY(sequential.drained);

    QCOMPARE(parallel.console, sequential.console);
    QCOMPARE(parallel.milestones, sequential.milestones);
    QCOMPARE(parallel.console.count("Succeeded.\n"), 6);
    QCOMPARE(parallel.console.count("Failed: "), 2);
    // Each file's last report before the next label is its complete size.
    for (const Run *one : {&parallel, &sequential}) {
        for (int i = 0; i < 8; ++i) {
            if (i == 2)
                continue;
            const int label = one->lines.indexOf(QStringLiteral("label(f%1.bin)").arg(i));
            const int next = i == 7
                                 ? one->lines.indexOf("finished")
                                 : one->lines.indexOf(QStringLiteral("label(f%1.bin)").arg(i + 1));
            QVERIFY(label >= 0 && next > label);
            const QString size = QString::number(30000 + 1000 * i);
            QStringList reports = one->lines.mid(label, next - label).filter("progress(");
            QVERIFY2(!reports.isEmpty(), qPrintable(one->lines.join(' ')));
            QCOMPARE(reports.last(), "progress(" + size + ',' + size + ')');
        }
    }
}

void tst_inflight::resume_data()
{
    QTest::addColumn<QVector<Script>>("scripts"); // one per try
    QTest::addColumn<QByteArray>("listed");       // the file the list describes
    QTest::addColumn<QByteArray>("range");   // the second try's Range header: "bytes=N-" or none
    QTest::addColumn<QByteArray>("ifRange"); // and its If-Range
    QTest::addColumn<QString>("failure");    // empty: the listed file arrives

    const QByteArray body = patternBytes(bigSize, 1);
    const QByteArray changed = patternBytes(bigSize, 2);
    const QByteArray length = "Content-Length: " + QByteArray::number(bigSize);
    const QByteArray etag = "ETag: \"v1\"";
    const QByteArray modified = "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT";
    const auto cutWith = [&](const QByteArray &validator) {
        return Script{
            Step::send(ScriptedHttpServer::head(200, {length, validator}) + body.left(cutAt)),
            Step::wait(300), Step::reset()};
    };
    const QByteArray rangeHeader = "bytes=N-";
    const QString mismatch = QStringLiteral("big.bin does not match its digest in patchlist.txt");

    QTest::newRow("reset mid-body, resumed by ETag")
        << QVector<Script>{cutWith(etag), {Step::ranged(body, {etag})}} << body << rangeHeader
        << QByteArray("\"v1\"") << QString();
    QTest::newRow("reset mid-body, resumed by Last-Modified")
        << QVector<Script>{cutWith(modified), {Step::ranged(body, {"ETag: \"v1\""})}} << body
        << rangeHeader << QByteArray("Tue, 01 Dec 2026 10:00:00 GMT") << QString();
    QTest::newRow("server ignores Range")
        << QVector<Script>{cutWith(etag), ScriptedHttpServer::response(200, body, {etag})} << body
        << rangeHeader << QByteArray("\"v1\"") << QString();
    QTest::newRow("file changed, list has the new one")
        << QVector<Script>{cutWith(etag), {Step::ranged(changed, {"ETag: \"v2\""})}} << changed
        << rangeHeader << QByteArray("\"v1\"") << QString();
    QTest::newRow("file changed, list has the old one")
        << QVector<Script>{cutWith(etag), {Step::ranged(changed, {"ETag: \"v2\""})}} << body
        << rangeHeader << QByteArray("\"v1\"") << mismatch;
    // A weak ETag cannot validate a range (RFC 9110, 13.1.5): start over.
    QTest::newRow("weak ETag, no validator")
        << QVector<Script>{cutWith("ETag: W/\"v1\""), {Step::ranged(body, {"ETag: W/\"v1\""})}}
        << body << QByteArray() << QByteArray() << QString();
    QTest::newRow("wrong part sent")
        << QVector<Script>{cutWith(etag),
                           {Step::send(
                               ScriptedHttpServer::head(
                                   206, {"Content-Length: 10",
                                         "Content-Range: bytes 0-9/" + QByteArray::number(bigSize),
                                         etag}) +
                               body.left(10))},
                           ScriptedHttpServer::response(200, body, {etag})}
        << body << rangeHeader << QByteArray("\"v1\"") << QString();
}

// A big file's transfer is reset mid-body; the next try asks for the rest
// with Range and If-Range, and whatever the server answers, the file in place
// is exactly the listed one or the old one.
void tst_inflight::resume()
{
    QFETCH(QVector<Script>, scripts);
    QFETCH(QByteArray, listed);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    QFETCH(QString, failure);

    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRouteSequence("/big.bin", scripts);
    QVERIFY(writeTestFile("big.bin", "the old version\n"));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(listed) + '\n'));

    const Run result = run(server, {"big.bin"}, quick());
    QVERIFY(result.drained);
    const QByteArray url = server.baseUrl().toUtf8() + "big.bin";
    QVERIFY(server.requestHeads().size() >= 2);
    const QByteArray second = server.requestHeads().at(1);
    // The rest from where the part ends: what reached the client before the
    // reset, at most what was sent.
    const QByteArray rangeSent = ScriptedHttpServer::headerValue(second, "Range");
    if (range.isEmpty()) {
        QCOMPARE(rangeSent, QByteArray());
    } else {
        QVERIFY2(rangeSent.startsWith("bytes=") && rangeSent.endsWith('-'), rangeSent.constData());
        const qint64 from = rangeSent.mid(6).chopped(1).toLongLong();
        QVERIFY2(from > 0 && from <= cutAt, rangeSent.constData());
    }
    QCOMPARE(ScriptedHttpServer::headerValue(second, "If-Range"), ifRange);
    QCOMPARE(ScriptedHttpServer::headerValue(server.requestHeads().at(0), "Range"), QByteArray());
    if (failure.isEmpty()) {
        QCOMPARE(result.console, "Downloading " + url + "...\nSucceeded.\n");
        QVERIFY(readTestFile("big.bin") == listed);
        QVERIFY(result.milestones.contains("total(1)"));
    } else {
        QCOMPARE(result.console, "Downloading " + url + "...\nFailed: " + failure.toUtf8() + '\n');
        QCOMPARE(readTestFile("big.bin"), QByteArray("the old version\n"));
    }
    QCOMPARE(filesHereButTheCache(), QStringList({"big.bin", "patchlist.txt"}));
}

void tst_inflight::keptPartSurvivesFailedTries_data()
{
    QTest::addColumn<Script>("answer"); // to every try of the first run
    QTest::addColumn<QByteArray>("failure");

    const QByteArray replied = "server replied: Scripted";
    QTest::newRow("500") << ScriptedHttpServer::response(500, "oops") << replied;
    QTest::newRow("503") << ScriptedHttpServer::response(503, "busy") << replied;
    QTest::newRow("429") << ScriptedHttpServer::response(429, "slow down") << replied;
    QTest::newRow("408") << ScriptedHttpServer::response(408, "late") << replied;
    QTest::newRow("reset") << Script{Step::reset()} << QByteArray("closed");
    QTest::newRow("time-out") << Script{Step::wait(600000)}
                              << QByteArray("no complete answer header within 0.5 s");
    // Not a proof that the part is wrong either.
    QTest::newRow("404") << ScriptedHttpServer::response(404, "gone") << replied;
}

// A part kept by an earlier start meets failures before any header of this
// run says how big the file is: it stays byte for byte with its note, every
// try asks for the rest, and the next start finishes it.
void tst_inflight::keptPartSurvivesFailedTries()
{
    QFETCH(Script, answer);
    QFETCH(QByteArray, failure);

    const QByteArray body = patternBytes(bigSize, 5);
    const QByteArray etag = "ETag: \"v1\"";
    QVERIFY(writeTestFile("big.bin", "old big\n"));
    QVERIFY(writeTestFile(partOf("big.bin"), body.left(cutAt)));
    QVERIFY(writeTestFile(noteOf("big.bin"), "\"v1\""));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(body) + '\n'));

    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/big.bin", answer);
    const Run failed = run(server, {"big.bin"}, quick());
    QVERIFY(failed.drained);
    QVERIFY2(failed.console.contains("Failed: ") && failed.console.contains(failure),
             failed.console.constData());
    QVERIFY(!server.requestHeads().isEmpty());
    for (const QByteArray &head : server.requestHeads())
        QCOMPARE(ScriptedHttpServer::headerValue(head, "Range"),
                 "bytes=" + QByteArray::number(cutAt) + '-');
    QCOMPARE(readTestFile("big.bin"), QByteArray("old big\n"));
    QVERIFY(readTestFile(partOf("big.bin")) == body.left(cutAt));
    QCOMPARE(readTestFile(noteOf("big.bin")), QByteArray("\"v1\""));

    server.setRoute("/big.bin", {Step::ranged(body, {etag})});
    const int before = server.requestHeads().size();
    const Run next = run(server, {"big.bin"}, quick());
    QVERIFY(next.drained);
    QCOMPARE(next.console.count("Succeeded.\n"), 1);
    QCOMPARE(server.requestHeads().size(), before + 1);
    QCOMPARE(ScriptedHttpServer::headerValue(server.requestHeads().last(), "Range"),
             "bytes=" + QByteArray::number(cutAt) + '-');
    QVERIFY(readTestFile("big.bin") == body);
    QCOMPARE(filesHereButTheCache(), QStringList({"big.bin", "patchlist.txt"}));
}

// Closing the window while a big kept part is still being re-read (before
// its request) keeps it for the next start.
void tst_inflight::closingWhileThePartIsReReadKeepsIt()
{
    const qint64 partSize = qint64(4) << 30; // sparse: no disk, seconds to hash
    {
        QFile part(partOf("big.bin"));
        QVERIFY(part.open(QIODevice::WriteOnly));
        QVERIFY(part.resize(partSize));
    }
    QVERIFY(writeTestFile(noteOf("big.bin"), "\"v1\""));
    QVERIFY(writeTestFile("big.bin", "old big\n"));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex("x") + '\n'));

    ScriptedHttpServer server;
    QVERIFY(server.listen());
    {
        auto *downloader = new DownloadManager(server.baseUrl(), nullptr);
        downloader->setLimits(quick());
        ConsoleCapture console;
        downloader->append({server.baseUrl() + "big.bin"});
        QTest::qWait(20); // the start runs from the event loop and re-reads the part
        const bool stillReading = server.requests().isEmpty();
        delete downloader; // what closing the window does: DownloadQueue::abandon()
        console.stop();
        QVERIFY(stillReading);
    }
    QCOMPARE(QFileInfo(partOf("big.bin")).size(), partSize);
    QCOMPARE(readTestFile(noteOf("big.bin")), QByteArray("\"v1\""));
    QCOMPARE(readTestFile("big.bin"), QByteArray("old big\n"));
}

void tst_inflight::rangeNotSatisfiable_data()
{
    QTest::addColumn<int>("extra"); // bytes the part has beyond the served file
    QTest::addColumn<bool>("wholeFileServed");

    QTest::newRow("part as long as the file") << 0 << true;
    QTest::newRow("part longer than the file") << 1000 << true;
    QTest::newRow("416 to the whole file too") << 0 << false;
}

// A part at least as long as the served file gets a 416 to its range: it is
// dropped and the whole file is asked for at once, within the same try.
void tst_inflight::rangeNotSatisfiable()
{
    QFETCH(int, extra);
    QFETCH(bool, wholeFileServed);

    const QByteArray body = patternBytes(bigSize, 6);
    const QByteArray part = patternBytes(bigSize + extra, 7);
    QVERIFY(writeTestFile("big.bin", "old big\n"));
    QVERIFY(writeTestFile(partOf("big.bin"), part));
    QVERIFY(writeTestFile(noteOf("big.bin"), "\"v1\""));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(body) + '\n'));

    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const Script unsatisfiable = ScriptedHttpServer::response(
        416, "", {"Content-Range: bytes */" + QByteArray::number(bigSize)});
    const Script whole = ScriptedHttpServer::response(200, body, {"ETag: \"v1\""});
    server.setRouteSequence("/big.bin", {unsatisfiable, wholeFileServed ? whole : unsatisfiable});
    const Run result = run(server, {"big.bin"}, quick());
    QVERIFY(result.drained);
    const QList<QByteArray> heads = server.requestHeads();
    QCOMPARE(heads.size(), 2);
    QCOMPARE(ScriptedHttpServer::headerValue(heads.at(0), "Range"),
             "bytes=" + QByteArray::number(part.size()) + '-');
    QCOMPARE(ScriptedHttpServer::headerValue(heads.at(1), "Range"), QByteArray());
    QCOMPARE(ScriptedHttpServer::headerValue(heads.at(1), "If-Range"), QByteArray());
    const QByteArray url = server.baseUrl().toUtf8() + "big.bin";
    if (wholeFileServed) {
        QCOMPARE(result.console, "Downloading " + url + "...\nSucceeded.\n");
        QVERIFY(readTestFile("big.bin") == body);
    } else {
        QVERIFY2(result.console.startsWith("Downloading " + url + "...\nFailed: "),
                 result.console.constData());
        QCOMPARE(readTestFile("big.bin"), QByteArray("old big\n"));
    }
    QCOMPARE(filesHereButTheCache(), QStringList({"big.bin", "patchlist.txt"}));
}

void tst_inflight::continuedPartOfAnOlderFile_data()
{
    QTest::addColumn<bool>(
        "keptPart"); // a part of the older file and its note, from a start before
    QTest::addColumn<QVector<Script>>("scripts"); // one per request
    QTest::addColumn<QByteArray>("listed");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("failure"); // empty: the listed file arrives

    const QByteArray older = patternBytes(bigSize, 10);
    const QByteArray newer = patternBytes(bigSize, 11);
    const Script ignoresIfRange = {Step::rangedIgnoringIfRange(newer, {"ETag: \"v2\""})};
    const Script cutOlder = {
        Step::send(ScriptedHttpServer::head(
                       200, {"Content-Length: " + QByteArray::number(bigSize), "ETag: \"v1\""}) +
                   older.left(cutAt)),
        Step::wait(300), Step::reset()};

    QTest::newRow("kept part, server ignores If-Range")
        << true << QVector<Script>{ignoresIfRange} << newer << 2 << QString();
    QTest::newRow("kept part, answer without a validator")
        << true << QVector<Script>{{Step::rangedIgnoringIfRange(newer, {})}} << newer << 2
        << QString();
    QTest::newRow("part of this run, server ignores If-Range")
        << false << QVector<Script>{cutOlder, ignoresIfRange} << newer << 3 << QString();
    // Once: a server that serves something else whole is not asked forever.
    QTest::newRow("the whole file fails too")
        << true << QVector<Script>{ignoresIfRange} << older << 2
        << QStringLiteral("big.bin does not match its digest in patchlist.txt");
}

// The file changed on the server and the part is of the older one, but the
// server answers its range whatever If-Range says: the continued file fails
// its digest, and the whole file is fetched once more within the same run.
void tst_inflight::continuedPartOfAnOlderFile()
{
    QFETCH(bool, keptPart);
    QFETCH(QVector<Script>, scripts);
    QFETCH(QByteArray, listed);
    QFETCH(int, requests);
    QFETCH(QString, failure);

    QVERIFY(writeTestFile("big.bin", "old big\n"));
    if (keptPart) {
        QVERIFY(writeTestFile(partOf("big.bin"), patternBytes(bigSize, 10).left(cutAt)));
        QVERIFY(writeTestFile(noteOf("big.bin"), "\"v1\""));
    }
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(listed) + '\n'));
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRouteSequence("/big.bin", scripts);
    const Run result = run(server, {"big.bin"}, quick());
    QVERIFY(result.drained);

    const QList<QByteArray> heads = server.requestHeads();
    QCOMPARE(heads.size(), requests);
    QCOMPARE(ScriptedHttpServer::headerValue(heads.at(requests - 2), "If-Range"),
             QByteArray("\"v1\""));
    QCOMPARE(ScriptedHttpServer::headerValue(heads.last(), "Range"), QByteArray());
    QCOMPARE(ScriptedHttpServer::headerValue(heads.last(), "If-Range"), QByteArray());
    const QByteArray url = server.baseUrl().toUtf8() + "big.bin";
    if (failure.isEmpty()) {
        QCOMPARE(result.console, "Downloading " + url + "...\nSucceeded.\n");
        QVERIFY(readTestFile("big.bin") == listed);
    } else {
        QCOMPARE(result.console, "Downloading " + url + "...\nFailed: " + failure.toUtf8() + '\n');
        QCOMPARE(readTestFile("big.bin"), QByteArray("old big\n"));
    }
    QCOMPARE(filesHereButTheCache(), QStringList({"big.bin", "patchlist.txt"}));
}

void tst_inflight::outdatedPartIsNotContinuedAgain_data()
{
    QTest::addColumn<Script>("answer"); // to the range of the kept part

    const QByteArray newer = patternBytes(bigSize, 13);
    const QByteArray changed206 =
        ScriptedHttpServer::head(206, {"Content-Length: " + QByteArray::number(bigSize - cutAt),
                                       "Content-Range: bytes " + QByteArray::number(cutAt) + '-' +
                                           QByteArray::number(bigSize - 1) + '/' +
                                           QByteArray::number(bigSize),
                                       "ETag: \"v2\""}) +
        newer.mid(cutAt, 1000);
    QTest::newRow("206 of the changed file, then a reset")
        << Script{Step::send(changed206), Step::wait(300), Step::reset()};
    QTest::newRow("206 of the changed file, then silence")
        << Script{Step::send(changed206), Step::wait(600000)};
    QTest::newRow("416 without a length, then silence")
        << Script{Step::send(ScriptedHttpServer::head(416) + "no"), Step::wait(600000)};
    // A caching proxy's answer to an If-Range that no longer matches.
    QTest::newRow("416 without a length, streaming the file") << Script{
        Step::send(ScriptedHttpServer::head(416)), Step::repeat(newer.left(16 * 1024), 4096)};
}

// A kept part's continuation fails in a way that shows the file changed (a
// 416, another validator): the next request asks for the whole file, so that
// the outdated part does not fail every later try and start the same way.
void tst_inflight::outdatedPartIsNotContinuedAgain()
{
    QFETCH(Script, answer);

    const QByteArray newer = patternBytes(bigSize, 13);
    QVERIFY(writeTestFile("big.bin", "old big\n"));
    QVERIFY(writeTestFile(partOf("big.bin"), patternBytes(bigSize, 12).left(cutAt)));
    QVERIFY(writeTestFile(noteOf("big.bin"), "\"v1\""));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(newer) + '\n'));
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRouteSequence("/big.bin", {answer, {Step::ranged(newer, {"ETag: \"v2\""})}});
    const Run result = run(server, {"big.bin"}, quick());
    QVERIFY(result.drained);

    const QList<QByteArray> heads = server.requestHeads();
    QCOMPARE(heads.size(), 2);
    QCOMPARE(ScriptedHttpServer::headerValue(heads.first(), "If-Range"), QByteArray("\"v1\""));
    QCOMPARE(ScriptedHttpServer::headerValue(heads.last(), "Range"), QByteArray());
    QCOMPARE(result.console,
             "Downloading " + server.baseUrl().toUtf8() + "big.bin...\nSucceeded.\n");
    QVERIFY(readTestFile("big.bin") == newer);
    QCOMPARE(filesHereButTheCache(), QStringList({"big.bin", "patchlist.txt"}));
}

// A name of 250 bytes (the file system holds 255) is fetched, keeps its part
// when the transfer breaks, and is continued to the listed file.
void tst_inflight::longNameResumes()
{
    const QString name = QString(246, QLatin1Char('n')) + QStringLiteral(".bin");
    const QByteArray body = patternBytes(bigSize, 8);
    const QByteArray etag = "ETag: \"long\"";
    QVERIFY(writeTestFile(name, "old version\n"));
    QVERIFY(writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex(body) + '\n'));

    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRouteSequence(
        '/' + name.toUtf8(),
        {{Step::send(ScriptedHttpServer::head(
                         200, {"Content-Length: " + QByteArray::number(bigSize), etag}) +
                     body.left(cutAt)),
          Step::wait(300), Step::reset()},
         {Step::ranged(body, {etag})}});
    const Run result = run(server, {name}, quick());
    QVERIFY(result.drained);
    QCOMPARE(result.console.count("Succeeded.\n"), 1);
    QCOMPARE(server.requestHeads().size(), 2);
    const QByteArray range = ScriptedHttpServer::headerValue(server.requestHeads().at(1), "Range");
    QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
    QVERIFY(readTestFile(name) == body);
    QCOMPARE(filesHereButTheCache(), QStringList({name, "patchlist.txt"}));
}

// Quitting with transfers in flight: the old files stay as they were, the
// part of a small file goes, the part of a big one stays with its validator,
// and the next run continues it to the listed file.
void tst_inflight::quitWithTransfersInFlight()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QByteArray big = patternBytes(bigSize, 3);
    const QByteArray small = patternBytes(100000, 4);
    const QByteArray etag = "ETag: \"big-1\"";
    server.setRouteSequence(
        "/big.bin",
        {{Step::send(ScriptedHttpServer::head(
                         200, {"Content-Length: " + QByteArray::number(bigSize), etag}) +
                     big.left(cutAt)),
          Step::wait(600000)},
         {Step::ranged(big, {etag})}});
    server.setRoute(
        "/small.bin",
        {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100000", "ETag: \"s\""}) +
                    small.left(40000)),
         Step::wait(600000)});
    server.setRoute("/waiting.bin", ScriptedHttpServer::response(200, "waiting\n"));
    QVERIFY(writeTestFile("big.bin", "old big\n"));
    QVERIFY(writeTestFile("small.bin", "old small\n"));
    QVERIFY(writeTestFile("patchlist.txt", "big.bin " + sha256Hex(big) + "\nsmall.bin " +
                                               sha256Hex(small) + "\nwaiting.bin " +
                                               sha256Hex("waiting\n") + '\n'));

    {
        auto *downloader = new DownloadManager(server.baseUrl(), nullptr);
        DownloadQueue::Limits limits = quick(2); // waiting.bin waits for a free slot
        limits.stallTimeoutMs = 600000;
        downloader->setLimits(limits);
        ConsoleCapture console;
        downloader->append({server.baseUrl() + "big.bin", server.baseUrl() + "small.bin",
                            server.baseUrl() + "waiting.bin"});
        const bool inFlight = QTest::qWaitFor(
            [] {
                return QFileInfo(partOf("big.bin")).size() == cutAt &&
                       QFileInfo(partOf("small.bin")).size() == 40000;
            },
            20000);
        delete downloader; // what quitting does: DownloadQueue::abandon()
        QTest::qWait(50);
        console.stop();
        QVERIFY(inFlight);
        QCOMPARE(console.err(), QByteArray());
    }
    QCOMPARE(readTestFile("big.bin"), QByteArray("old big\n"));
    QCOMPARE(readTestFile("small.bin"), QByteArray("old small\n"));
    QVERIFY(!QFileInfo::exists("waiting.bin"));
    QCOMPARE(QFileInfo(partOf("big.bin")).size(), qint64(cutAt));
    QCOMPARE(readTestFile(noteOf("big.bin")), QByteArray("\"big-1\""));
    QCOMPARE(filesHereButTheCache(), QStringList({noteOf("big.bin"), partOf("big.bin"), "big.bin",
                                                  "patchlist.txt", "small.bin"}));

    // The next run: the big file continues from its part.
    server.setRoute("/small.bin", ScriptedHttpServer::response(200, small));
    const int before = server.requestHeads().size();
    const Run next = run(server, {"big.bin", "small.bin", "waiting.bin"}, quick());
    QVERIFY(next.drained);
    QCOMPARE(next.console.count("Succeeded.\n"), 3);
    QByteArray bigHead;
    for (const QByteArray &head : server.requestHeads().mid(before))
        if (head.startsWith("GET /big.bin "))
            bigHead = head;
    QCOMPARE(ScriptedHttpServer::headerValue(bigHead, "Range"),
             "bytes=" + QByteArray::number(cutAt) + '-');
    QVERIFY(readTestFile("big.bin") == big);
    QVERIFY(readTestFile("small.bin") == small);
    QCOMPARE(readTestFile("waiting.bin"), QByteArray("waiting\n"));
    QCOMPARE(filesHereButTheCache(),
             QStringList({"big.bin", "patchlist.txt", "small.bin", "waiting.bin"}));
}

PATCHER_TEST_CLASS(tst_inflight)
#include "tst_inflight.moc"
