// A big file's delta against servers that misbehave: whatever the index and
// the ranges do, the job costs at most one file's bytes more, ends with the
// file from a whole download or a plain failure, and says why on one line.
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

#include "files/replacementfile.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/chunkindexof.h"
#include "tests/transfer/transfertestsupport.h"
#include "transfer/transferjob.h"
#include "verify/chunker.h"
#include "verify/chunkindex.h"
#include "verify/deltaplan.h"

namespace {

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

QByteArray bytesOf(const ChunkIndex &index)
{
    return QByteArray::fromStdString(index.serialize());
}

struct Packs
{
    QByteArray old = randomBytes(deltaPackSize, 1);
    QByteArray fresh;
    QByteArray stale; // what a cache not yet purged serves instead
    Packs()
    {
        fresh = old;
        fresh.replace(4 * 1024 * 1024 + 3, 70000, randomBytes(70000, 2));
        stale = old;
        stale.replace(4 * 1024 * 1024 + 3, 70000, randomBytes(70000, 3));
    }
};

const Packs &packs()
{
    static const Packs all;
    return all;
}

// An index for the fresh pack's digest that claims a file of the old pack's
// second chunk repeated past twice the old size plus 64 MiB.
QByteArray hugeClaim()
{
    const ChunkIndex old = chunkIndexOf(packs().old);
    ChunkIndex claim = chunkIndexOf(packs().fresh);
    const Chunk repeated = old.chunks[1];
    claim.chunks.clear();
    claim.fileSize = 0;
    while (claim.fileSize <= 2ULL * deltaPackSize + 64 * 1024 * 1024) {
        Chunk chunk = repeated;
        chunk.offset = claim.fileSize;
        claim.chunks.push_back(chunk);
        claim.fileSize += chunk.length;
    }
    return bytesOf(claim);
}

// The one range the fresh pack needs, broken off half-way.
Script cutRange()
{
    const DeltaPlan plan = planDelta(chunkIndexOf(packs().fresh), chunkIndexOf(packs().old).chunks);
    const FetchRange range = plan.ranges.at(0);
    const QByteArray contentRange =
        "Content-Range: bytes " + QByteArray::number(qulonglong(range.offset)) + '-' +
        QByteArray::number(qulonglong(range.offset + range.length - 1)) + '/' +
        QByteArray::number(deltaPackSize);
    return {Step::send(ScriptedHttpServer::head(
                206, {contentRange, QByteArray("Content-Length: ") +
                                        QByteArray::number(qulonglong(range.length))})),
            Step::send(packs().fresh.mid(int(range.offset), int(range.length / 2))), Step::close()};
}

struct JobRun
{
    TransferResult result;
    QList<QByteArray> packRequests; // their Range headers, null for none
};

JobRun runJob(ScriptedHttpServer &server, const TransferLimits &limits)
{
    JobRun run;
    const QByteArray digest = sha256Hex(packs().fresh);
    TransferJob::Target target;
    target.url = QUrl(server.baseUrl() + QStringLiteral("pack.pak"));
    target.localPath = QStringLiteral("pack.pak");
    target.localFile = "pack.pak";
    target.chunkIndexUrl =
        QUrl(server.baseUrl() + QString::fromStdString(ChunkIndex::pathFor(digest.toStdString())));
    target.listedDigest = digest.toStdString();
    const std::string listed = target.listedDigest;
    target.checkBody = [listed](const std::string &body) {
        return body == listed ? QString() : QStringLiteral("wrong digest");
    };
    QNetworkAccessManager network;
    QThreadPool pool;
    TransferJob job(target, limits, &network, &pool);
    QSignalSpy finished(&job, &TransferJob::finished);
    if (!job.start() || !finished.wait(20000)) {
        run.result.errorString = QStringLiteral("no end");
        return run;
    }
    pool.waitForDone();
    run.result = job.result();
    for (const QByteArray &head : server.requestHeads())
        if (head.startsWith("GET /pack.pak "))
            run.packRequests << ScriptedHttpServer::headerValue(head, "Range");
    return run;
}

TransferLimits quickLimits()
{
    TransferLimits limits;
    limits.resumeThreshold = 8 * 1024 * 1024;
    limits.stallTimeoutMs = 1000;
    limits.retryDelayMs = 10;
    return limits;
}

} // namespace

class tst_deltafaults : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearCurrentDirectory(); }

    void serverFaults_data()
    {
        QTest::addColumn<Script>("index");
        QTest::addColumn<QVector<Script>>("pack"); // one script per request, the last for the rest
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("note"); // the whole console line, or a part of it
        QTest::addColumn<int>("wholeRequests");
        QTest::addColumn<int>("rangeRequests");

        const Packs &p = packs();
        const Script index = ScriptedHttpServer::response(200, bytesOf(chunkIndexOf(p.fresh)));
        const Script whole = ScriptedHttpServer::response(200, p.fresh);
        const QString line =
            QStringLiteral("Patching by changed bytes failed: %1; downloading the whole file.");

        QTest::newRow("honest") << index << QVector<Script>{{Step::ranged(p.fresh, {})}} << true
                                << QStringLiteral("Reused ") << 0 << 1;
        QTest::newRow("ranges answered 500")
            << index << QVector<Script>{ScriptedHttpServer::response(500, "busy"), whole} << true
            << line.arg(QStringLiteral("the server answered a range with status 500")) << 1 << 1;
        QTest::newRow("ranges cut")
            << index << QVector<Script>{cutRange(), whole} << true
            << line.arg(QStringLiteral("a range was cut short")).section(';', 0, 0) << 1 << 1;
        // The 200 to the range is the whole download: no second request.
        QTest::newRow("the server ignores ranges")
            << index << QVector<Script>{whole} << true
            << line.arg(QStringLiteral("the server ignores ranges")) << 0 << 1;
        QTest::newRow("a cache serves stale bytes")
            << index << QVector<Script>{{Step::ranged(p.stale, {})}} << false
            << line.arg(QStringLiteral(
                   "the server's bytes do not match the chunk index (a cache not yet updated?)"))
            << 1 << 1;
        QTest::newRow("a silent index")
            << Script{Step::wait(5000), Step::close()} << QVector<Script>{whole} << true
            << QStringLiteral("the chunk index stalled: The server sent no complete answer "
                              "header within 1 s")
            << 1 << 0;
        QTest::newRow("a silent range")
            << index << QVector<Script>{{Step::wait(5000), Step::close()}, whole} << true
            << QStringLiteral("a range stalled: The server sent no complete answer header") << 1
            << 1;
        // 25 MiB with no length: capped as it arrives, far below.
        QTest::newRow("an endless index")
            << Script{Step::send(ScriptedHttpServer::head(200)),
                      Step::repeat(randomBytes(64 * 1024, 5), 400), Step::close()}
            << QVector<Script>{whole} << true
            << line.arg(QStringLiteral("the chunk index is too large")) << 1 << 0;
        QTest::newRow("an index that claims too much")
            << ScriptedHttpServer::response(200, hugeClaim()) << QVector<Script>{whole} << true
            << line.arg(QStringLiteral(
                   "the chunk index claims a file far larger than the installed one"))
            << 1 << 0;
        QTest::newRow("chunks over 16 MiB")
            << ScriptedHttpServer::response(
                   200, bytesOf(chunkIndexOf(p.fresh, {16 * 1024, 64 * 1024, 32 * 1024 * 1024})))
            << QVector<Script>{whole} << true
            << line.arg(QStringLiteral("the chunk index allows chunks over 16 MiB")) << 1 << 0;
    }

    void serverFaults()
    {
        QFETCH(Script, index);
        QFETCH(QVector<Script>, pack);
        QFETCH(bool, succeeds);
        QFETCH(QString, note);
        QFETCH(int, wholeRequests);
        QFETCH(int, rangeRequests);
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), packs().old));
        ScriptedHttpServer server;
        server.setRoute("/" + QByteArray::fromStdString(
                                  ChunkIndex::pathFor(sha256Hex(packs().fresh).toStdString())),
                        index);
        server.setRouteSequence("/pack.pak", pack);
        QVERIFY(server.listen());

        const JobRun run = runJob(server, quickLimits());
        QCOMPARE(run.result.succeeded(), succeeds);
        QCOMPARE(readTestFile(QStringLiteral("pack.pak")), succeeds ? packs().fresh : packs().old);
        if (!succeeds) // the file's own line says the digest, as for any download
            QCOMPARE(run.result.errorString, QStringLiteral("wrong digest"));
        if (note.isEmpty() || note.endsWith(QLatin1Char('.')))
            QCOMPARE(run.result.note, note);
        else
            QVERIFY2(run.result.note.contains(note), qPrintable(run.result.note));
        QCOMPARE(run.packRequests.count(QByteArray()), wholeRequests);
        // Qt itself sends a request once more when a kept-alive connection
        // closes before it has taken the answer in: a cut range may be asked
        // twice.
        const int ranges = run.packRequests.size() - wholeRequests;
        const bool cut = QByteArray(QTest::currentDataTag()) == "ranges cut";
        QVERIFY2(ranges == rangeRequests || (cut && ranges == rangeRequests + 1),
                 qPrintable(QString::number(ranges)));
    }

    // A write that fails here ends the file at once: no whole download that
    // would fail alike, and no part left behind.
    void writeFailureStopsAtOnce()
    {
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), packs().old));
        ScriptedHttpServer server;
        server.setRoute("/" + QByteArray::fromStdString(
                                  ChunkIndex::pathFor(sha256Hex(packs().fresh).toStdString())),
                        ScriptedHttpServer::response(200, bytesOf(chunkIndexOf(packs().fresh))));
        server.setRoute("/pack.pak", ScriptedHttpServer::response(200, packs().fresh));
        QVERIFY(server.listen());

        // Writes past 1 MiB fail with EFBIG, as on a full disk.
        rlimit before{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &before) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 1024 * 1024;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        const JobRun run = runJob(server, quickLimits());
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(run.result.ending, TransferResult::Ending::LocalFile);
        QVERIFY2(run.result.errorString.startsWith(QStringLiteral("Cannot write pack.pak: ")),
                 qPrintable(run.result.errorString));
        QCOMPARE(run.packRequests.size(), 0);
        QCOMPARE(readTestFile(QStringLiteral("pack.pak")), packs().old);
        QVERIFY(
            !QFile::exists(QString::fromStdString(ReplacementFile::temporaryPathFor("pack.pak"))));
    }
};

PATCHER_TEST_CLASS(tst_deltafaults)
#include "tst_deltafaults.moc"
