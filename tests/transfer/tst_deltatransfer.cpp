/*
 * Runs delta transfers against nginx and against a server with scripted answers, and checks how a
 * new pack is put together from the installed one and fetched ranges. Most cases write the old
 * pack, serve the new one with its chunk index, and go through runDelta(), which hands back the
 * result, the progress and the bytes then installed. Done commits the part, Interrupted keeps it
 * for a later try, and FallBack must leave the old file alone. The cases on timing and scanning
 * drive the transfer or its parts directly, because they need a FIFO as the old file or a look at
 * the plan.
 */
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/replacementfile.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/chunkindexof.h"
#include "transfer/deltapart.h"
#include "transfer/deltatransfer.h"
#include "verify/chunker.h"
#include "verify/chunkindex.h"
#include "verify/deltaplan.h"
#include "verify/filechunks.h"

namespace {

// Small chunks, so that a 3 MiB pack behaves like a big one: the patcher
// takes the parameters from the index.
const ChunkParameters small{1024, 4096, 16384};
const int packSize = 3 * 1024 * 1024;

// Built at the first call and shared from then on. The fixed seed matters, as tests compare the
// installed file with these bytes long after writing it.
const QByteArray &oldPack()
{
    static const QByteArray pack = randomBytes(packSize, 1);
    return pack;
}

// The path holds the digest of the data, so each version has its own index. The leading slash
// suits a request target; callers cut it off with mid(1) for a file name or behind a base URL that
// ends in a slash.
QByteArray indexTarget(const QByteArray &data)
{
    return "/" + QByteArray::fromStdString(ChunkIndex::pathFor(sha256Hex(data).toStdString()));
}

// One patch of pack.pak from baseUrl; the old version lies in the current folder.
struct DeltaRun
{
    DeltaTransfer::Result result;
    // The assembled byte counts in the order they were reported. The first one shows where a
    // continued part began.
    QList<qint64> progress;
    QByteArray installed; // pack.pak afterwards
};

// Failures are put into the result, since QVERIFY can't return from a function that has a value to
// give. Unless a part was kept by an earlier run, the transfer begins with an empty one.
DeltaRun runDelta(const QString &baseUrl, const QByteArray &newData, int maxInFlight = 3)
{
    DeltaRun run;
    QNetworkAccessManager network;
    ReplacementFile part;
    if (!part.open("pack.pak", true))
        return run;
    const QByteArray digest = sha256Hex(newData);
    // Declared after the network manager and the part, so it is destroyed before the two objects
    // it holds pointers to.
    DeltaTransfer delta(&network, {QUrl(baseUrl + QString::fromLatin1(indexTarget(newData).mid(1))),
                                   QUrl(baseUrl + QStringLiteral("pack.pak")), digest.toStdString(),
                                   newData.size(), "pack.pak", &part, maxInFlight});
    QObject::connect(&delta, &DeltaTransfer::progress,
                     [&run](qint64 assembled, qint64) { run.progress << assembled; });
    QSignalSpy finished(&delta, &DeltaTransfer::finished);
    delta.start();
    if (!finished.wait(60000)) {
        run.result.reason = QStringLiteral("no finished signal");
        return run;
    }
    run.result = delta.result();
    // The installed file is still the old one here: only commit() replaces it.
    run.installed = readTestFile(QStringLiteral("pack.pak"));
    // A caller that expects Done must have written oldPack() as the installed file. If that
    // comparison fails, commit() isn't called and the outcome still reads Done, so callers must
    // also compare the installed bytes with the new data.
    if (run.result.outcome == DeltaTransfer::Outcome::Done) {
        if (run.installed != oldPack() || !part.commit())
            run.result.reason = QStringLiteral("the old file changed or commit failed");
        run.installed = readTestFile(QStringLiteral("pack.pak"));
    } else if (run.result.outcome == DeltaTransfer::Outcome::Interrupted) {
        // Leaves the part on disk, so that a second runDelta() in the same folder continues it.
        part.keep();
    }
    return run;
}

// Requests and body bytes of an nginx access log in the combined format.
void countLog(const QString &path, int *requests, qint64 *bytes)
{
    *requests = 0;
    *bytes = 0;
    for (const QByteArray &line : readTestFile(path).split('\n')) {
        if (line.isEmpty() || line.contains("/.nginx-fixture-probe"))
            continue; // the fixture's own start-up check
        // The request for the index counts too, so a delta of three ranges gives 4.
        ++*requests;
        // Cut at the quotes, a line has its status and size in piece 2. With ' 206 52768 ' there,
        // trimming and splitting gives 52768 at index 1. value() yields an empty field where a
        // piece is missing, which adds 0 bytes.
        const QList<QByteArray> fields = line.split('"').value(2).trimmed().split(' ');
        *bytes += fields.value(1).toLongLong();
    }
}

} // namespace

// Lets the outcome be a column of a test table. It has to stand at global scope and ahead of the
// first use in addColumn() or QFETCH.
Q_DECLARE_METATYPE(DeltaTransfer::Outcome)

class tst_deltatransfer : public QObject
{
    Q_OBJECT

private slots:
    void againstNginx_data()
    {
        // maxRequests includes the one for the index, so 1 means that no range is asked for.
        QTest::addColumn<QByteArray>("newData");
        QTest::addColumn<DeltaTransfer::Outcome>("outcome");
        QTest::addColumn<int>("maxRequests");
        QTest::addColumn<qint64>("maxBodyBytes"); // besides the index

        const QByteArray &old = oldPack();
        // The three regions start about 1.2 million bytes apart, too far for the gap rule to join
        // them. That makes three ranges and the index, with a limit of 3 * (20,000 + 65,536 +
        // 32,768) = 354,912 bytes.
        QByteArray scattered = old;
        for (int at : {300007, 1500011, 2700013})
            scattered.replace(at, 20000, randomBytes(20000, quint64(at)));
        // Each region with a chunk on either side, and the 64 KiB gap rule.
        QTest::newRow("(a) three regions overwritten")
            << scattered << DeltaTransfer::Outcome::Done << 4
            << qint64(3 * (20000 + 64 * 1024 + 2 * 16384));
        QByteArray inserted = old;
        // Everything behind the insertion moves by 10 bytes. The limit of 32,778 bytes can be met
        // only if old chunks are recognised at offsets other than their new ones.
        inserted.insert(4096, randomBytes(10, 2));
        QTest::newRow("(b) 10 bytes inserted at 4,096")
            << inserted << DeltaTransfer::Outcome::Done << 2 << qint64(2 * 16384 + 10);
        QByteArray grown = old;
        // 151,000 bytes take the place of 100,000, so the rest of the file moves by 51,000. The
        // limit is the new region and a chunk of at most 16,384 bytes on either side, 183,768 in
        // all.
        grown.replace(1500000, 100000, randomBytes(150000 + 1000, 3));
        QTest::newRow("(c) a region grows")
            << grown << DeltaTransfer::Outcome::Done << 2 << qint64(151000 + 2 * 16384);
        // With nothing to reuse the transfer must give up after the index, before it has asked for
        // a single byte of the pack.
        QTest::newRow("(d) every byte new")
            << randomBytes(packSize, 4) << DeltaTransfer::Outcome::FallBack << 1 << qint64(0);
        // Where the scan meets a changed region decides when its range is
        // asked for: at once, half-way or only at the scan's end.
        QByteArray start = old;
        start.replace(0, 20000, randomBytes(20000, 5));
        QTest::newRow("changed at the start")
            << start << DeltaTransfer::Outcome::Done << 2 << qint64(20000 + 2 * 16384);
        QByteArray end = old;
        end.replace(packSize - 20000, 20000, randomBytes(20000, 6));
        QTest::newRow("changed at the end")
            << end << DeltaTransfer::Outcome::Done << 2 << qint64(20000 + 2 * 16384);
        QByteArray everywhere = old;
        // The seeds are shifted by 7 because a region at 0 would otherwise use seed 0, and the
        // middle one would repeat the bytes of row (a).
        for (int at : {0, 1500011, packSize - 20000})
            everywhere.replace(at, 20000, randomBytes(20000, quint64(at) + 7));
        // Tighter than row (a), with no allowance for gaps: 3 * 52,768 = 158,304 bytes.
        QTest::newRow("start, middle and end")
            << everywhere << DeltaTransfer::Outcome::Done << 4 << qint64(3 * (20000 + 2 * 16384));
    }

    void againstNginx()
    {
        QFETCH(QByteArray, newData);
        QFETCH(DeltaTransfer::Outcome, outcome);
        QFETCH(int, maxRequests);
        QFETCH(qint64, maxBodyBytes);
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack()));
        const QString log = QDir::currentPath() + QStringLiteral("/access.log");
        // The rows share this folder and nginx appends to its log, so lines of the row before
        // would be counted again.
        QFile::remove(log);
        NginxServer::Options options;
        options.extraLocations = QStringLiteral("access_log %1;").arg(log);
        NginxServer server(options);
        QVERIFY(server.writeFile(QStringLiteral("pack.pak"), newData));
        const QByteArray indexBytes = chunkIndexBytesOf(newData, small);
        QVERIFY(server.writeFile(QString::fromLatin1(indexTarget(newData).mid(1)), indexBytes));
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        const DeltaRun run = runDelta(server.baseUrl(), newData);
        QVERIFY2(run.result.outcome == outcome, qPrintable(run.result.reason));
        int requests = 0;
        qint64 bytes = 0;
        countLog(log, &requests, &bytes);
        QVERIFY2(requests <= maxRequests, qPrintable(QString::number(requests)));
        // The log's bytes include the index itself, so its size is added to the limit.
        QVERIFY2(bytes <= indexBytes.size() + maxBodyBytes, qPrintable(QString::number(bytes)));
        // After a fallback the old file must be untouched and the part missing or empty, or a
        // whole download would find delta bytes to start from.
        if (outcome != DeltaTransfer::Outcome::Done) {
            QCOMPARE(run.installed, oldPack());
            QVERIFY(!QFile::exists(
                        QString::fromStdString(ReplacementFile::temporaryPathFor("pack.pak"))) ||
                    QFileInfo(QString::fromStdString(ReplacementFile::temporaryPathFor("pack.pak")))
                            .size() == 0);
            return;
        }
        QCOMPARE(run.installed, newData);
        // Each byte of the new file is counted once, either as copied or as fetched. This holds
        // for a run that starts from nothing; a continued one leaves out what was kept.
        QCOMPARE(run.result.reusedBytes + run.result.fetchedBytes, std::uint64_t(newData.size()));
        // One request went to the index.
        QCOMPARE(run.result.ranges, requests - 1);
        QCOMPARE(run.progress.last(), qint64(newData.size()));
        // Equal neighbours are allowed; what must not happen is that the count falls.
        QVERIFY(std::is_sorted(run.progress.begin(), run.progress.end()));
        // Built from the run's own numbers, so this checks the wording, the rounding to one
        // decimal and the plural, not the amounts.
        const QString expectedLine =
            QStringLiteral("Reused %1 MiB of 3.0 MiB from the installed file; fetched %2 MiB in %3 "
                           "range%4.")
                .arg(double(run.result.reusedBytes) / 1048576, 0, 'f', 1)
                .arg(double(run.result.fetchedBytes) / 1048576, 0, 'f', 1)
                .arg(run.result.ranges)
                .arg(run.result.ranges == 1 ? "" : "s");
        QCOMPARE(run.result.reuseLine(), expectedLine);
    }

    // Content moved towards the start: the scan meets the moved block late,
    // after the range it seemed to need was asked for. That range is then
    // fetched for nothing, but the file comes out right.
    void movedContentStillAssembles()
    {
        const QByteArray &old = oldPack();
        const int block = 512 * 1024;
        // Swaps the first two blocks of 512 KiB. The new file begins with what lies at 524,288 in
        // the old one, and the size stays the same.
        const QByteArray newData = old.mid(block, block) + old.left(block) + old.mid(2 * block);
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), old));
        NginxServer server;
        QVERIFY(server.writeFile(QStringLiteral("pack.pak"), newData));
        QVERIFY(server.writeFile(QString::fromLatin1(indexTarget(newData).mid(1)),
                                 chunkIndexBytesOf(newData, small)));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const DeltaRun run = runDelta(server.baseUrl(), newData);
        QVERIFY2(run.result.outcome == DeltaTransfer::Outcome::Done, qPrintable(run.result.reason));
        QCOMPARE(run.installed, newData);
        // Room for one of the swapped blocks and four of the longest chunks at the seams: 524,288
        // + 65,536 = 589,824 bytes.
        QVERIFY2(run.result.fetchedBytes <= std::uint64_t(block + 4 * 16384),
                 qPrintable(QString::number(run.result.fetchedBytes)));
    }

    void rangeIsAskedForWhileTheScanRuns_data()
    {
        // Both changes must end well inside the first 2 MiB, the part the writer lets through
        // before it waits. The later one ends at 1,053,579.
        QTest::addColumn<int>("changedAt");
        QTest::newRow("near the start") << 5000;
        QTest::newRow("in the middle") << 1024 * 1024 + 3;
    }

    // The old file comes through a FIFO that holds back its last MiB until
    // the server has been asked for the range: a range asked for only when
    // the scan ends never comes, and the test times out on it.
    void rangeIsAskedForWhileTheScanRuns()
    {
        QFETCH(int, changedAt);
        const QByteArray &old = oldPack();
        QByteArray newData = old;
        newData.replace(changedAt, 5000, randomBytes(5000, quint64(changedAt)));
        // mkfifo() fails if the name exists, and the row before leaves its FIFO behind.
        QFile::remove(QStringLiteral("old.fifo"));
        QVERIFY(::mkfifo("old.fifo", 0600) == 0);
        ScriptedHttpServer server;
        server.setRoute(indexTarget(newData),
                        ScriptedHttpServer::response(200, chunkIndexBytesOf(newData, small)));
        server.setRoute("/pack.pak", {ScriptedHttpServer::Step::ranged(newData, {})});
        QVERIFY(server.listen());
        // These two carry the news between the threads: the test thread sets the first and the
        // writer reads it, the writer sets the second and the test reads it after join().
        std::atomic<bool> rangeAsked{false};
        std::atomic<bool> askedBeforeTheEnd{false};
        // Fires in the event loop that finished.wait() runs, so the server's request list is read
        // on the test's thread and the writer sees only the flag.
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (server.requests().contains("/pack.pak"))
                rangeAsked = true;
        });
        watch.start(5);
        // With the signal ignored, a write to a closed FIFO returns an error, which put() takes as
        // the end, instead of killing the test process.
        std::signal(SIGPIPE, SIG_IGN); // a transfer that ends early closes the FIFO
        std::thread writer([&] {
            int fd = -1;
            QElapsedTimer waited;
            waited.start();
            // Opening a FIFO for writing without blocking fails until someone has it open for
            // reading, so this repeats until the transfer opens it. A blocking open would hang for
            // good, and join() with it, if the transfer never did.
            while (fd < 0 && waited.elapsed() < 30000) {
                fd = ::open("old.fifo", O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    QThread::msleep(5);
            }
            // askedBeforeTheEnd stays false, so the test fails rather than hangs.
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Blocking again by now, a write waits until the reader has made room. It may still
            // take fewer bytes than offered, hence the loop.
            const auto put = [fd](const QByteArray &bytes) {
                for (qint64 done = 0; done < bytes.size();) {
                    const ssize_t n =
                        ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
                    if (n <= 0)
                        return;
                    done += n;
                }
            };
            put(old.left(2 * 1024 * 1024));
            // The clock has run since the thread began, so waiting for the reader and for the
            // range share the 30 seconds. After that the rest is written anyway, to let the
            // transfer end.
            while (!rangeAsked && waited.elapsed() < 30000)
                QThread::msleep(5);
            // Noted before the last MiB is let go, so a range asked for after that doesn't count.
            askedBeforeTheEnd = rangeAsked.load();
            put(old.mid(2 * 1024 * 1024));
            ::close(fd);
        });

        QNetworkAccessManager network;
        ReplacementFile part;
        QVERIFY(part.open("pack.pak"));
        // Reads the old data from the FIFO while the part belongs to pack.pak, so there is no
        // installed pack.pak in play.
        DeltaTransfer delta(
            &network, {QUrl(server.baseUrl() + QString::fromLatin1(indexTarget(newData).mid(1))),
                       QUrl(server.baseUrl() + QStringLiteral("pack.pak")),
                       sha256Hex(newData).toStdString(), newData.size(), "old.fifo", &part, 3});
        QSignalSpy finished(&delta, &DeltaTransfer::finished);
        delta.start();
        // Kept in a variable and checked after join(): a QVERIFY that returned at this point would
        // destroy a thread still joinable, which ends the process.
        const bool ended = finished.wait(60000);
        writer.join();
        QVERIFY(ended);
        QVERIFY(askedBeforeTheEnd);
        QVERIFY2(delta.result().outcome == DeltaTransfer::Outcome::Done,
                 qPrintable(delta.result().reason));
        QCOMPARE(delta.result().ranges, 1);
        QVERIFY(part.commit());
        QCOMPARE(readTestFile(QStringLiteral("pack.pak")), newData);
    }

    void reuseLine()
    {
        DeltaTransfer::Result result;
        // 2,048 MiB is 2^31 bytes, one more than a signed 32-bit number holds.
        result.fileSize = 2048ULL << 20;
        result.reusedBytes = std::uint64_t(2044.1 * 1048576);
        // 2,044.1 and 4.3 add up to more than 2,048.0. The line prints the fields as they are and
        // derives none from the others.
        result.fetchedBytes = std::uint64_t(4.3 * 1048576);
        result.ranges = 3;
        QCOMPARE(result.reuseLine(),
                 QStringLiteral("Reused 2,044.1 MiB of 2,048.0 MiB from the installed file; "
                                "fetched 4.3 MiB in 3 ranges."));
        // Large enough for two thousands separators, and a single range drops the plural.
        result.fileSize = 1234567ULL << 20;
        result.ranges = 1;
        QVERIFY(result.reuseLine().contains(QStringLiteral("of 1,234,567.0 MiB")));
        QVERIFY(result.reuseLine().endsWith(QStringLiteral("in 1 range.")));
    }

    void surprisesFallBack_data()
    {
        QTest::addColumn<QByteArray>("indexAnswer"); // empty: 404
        QTest::addColumn<QByteArray>("rangeAnswer"); // the whole answer to the one range
        QTest::addColumn<QString>("reason");

        // The range is planned here from the same index and old chunks the transfer will see, so
        // the scripted answer fits the one range it asks for.
        const QByteArray newData = changedPack();
        const QByteArray index = chunkIndexBytesOf(newData, small);
        const ChunkIndex parsed = chunkIndexOf(newData, small);
        const DeltaPlan plan = planDelta(parsed, chunkIndexOf(oldPack(), small).chunks);
        // front() on an empty vector is undefined, so an empty plan gives a default range instead.
        const FetchRange range = plan.ranges.empty() ? FetchRange() : plan.ranges.front();
        const QByteArray body = newData.mid(int(range.offset), int(range.length));
        // The last position in Content-Range is inclusive. An offset of 1,000 and a length of 500
        // give 'bytes 1000-1499/3145728'.
        const QByteArray contentRange =
            "Content-Range: bytes " + QByteArray::number(qulonglong(range.offset)) + '-' +
            QByteArray::number(qulonglong(range.offset + range.length - 1)) + '/' +
            QByteArray::number(newData.size());
        const auto answer206 = [](const QByteArray &header, const QByteArray &bytes) {
            return ScriptedHttpServer::head(
                       206, {header, "Content-Length: " + QByteArray::number(bytes.size())}) +
                   bytes;
        };
        const QByteArray good = answer206(contentRange, body);

        QTest::newRow("no index") << QByteArray() << good << "no chunk index";
        QTest::newRow("truncated index") << index.left(index.size() - 3) << good << "damaged";
        QByteArray otherDigest = index;
        // One bit changes, and the index must still parse: the reason expected is another file,
        // not damage. This offset and the 55 below depend on the layout of the index and have to
        // move with it.
        otherDigest[60] = char(otherDigest[60] ^ 1);
        QTest::newRow("index names another digest") << otherDigest << good << "another file";
        QByteArray absurd = index;
        absurd[55] = char(0x40);
        QTest::newRow("absurd chunk count") << absurd << good << "damaged";
        QTest::newRow("200 to a range")
            << index
            << ScriptedHttpServer::head(200,
                                        {"Content-Length: " + QByteArray::number(newData.size())}) +
                   newData
            << "whole file";
        QByteArray shifted = contentRange;
        // Puts a 1 before the first position, so 1600000 would become 11600000, beyond the end of
        // the file. The body is the right one; only the header is wrong.
        shifted.replace("bytes ", "bytes 1");
        QTest::newRow("wrong Content-Range")
            << index << answer206(shifted, body) << "Content-Range";
        QByteArray flipped = body;
        // Length and headers still fit, so nothing but the digest can tell.
        flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x20);
        QTest::newRow("a flipped byte") << index << answer206(contentRange, flipped) << "digest";
    }

    void surprisesFallBack()
    {
        QFETCH(QByteArray, indexAnswer);
        QFETCH(QByteArray, rangeAnswer);
        QFETCH(QString, reason);
        const QByteArray newData = changedPack();
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack()));
        ScriptedHttpServer server;
        // Without a route the server answers 404, which is the row that has no index.
        if (!indexAnswer.isEmpty())
            server.setRoute(indexTarget(newData), ScriptedHttpServer::response(200, indexAnswer));
        server.setRoute("/pack.pak", {ScriptedHttpServer::Step::send(rangeAnswer)});
        QVERIFY(server.listen());

        const DeltaRun run = runDelta(server.baseUrl(), newData);
        QCOMPARE(run.result.outcome, DeltaTransfer::Outcome::FallBack);
        // The table holds only a piece of each reason, so the rest of the wording may change
        // freely.
        QVERIFY2(run.result.reason.contains(reason), qPrintable(run.result.reason));
        QCOMPARE(run.installed, oldPack());
        // The whole download that follows starts from an empty part.
        ReplacementFile part;
        // The same call by which runDelta() picks up a kept part, so a size of 0 shows that
        // nothing was left to continue.
        QVERIFY(part.open("pack.pak", true));
        QCOMPARE(part.size(), std::int64_t(0));
    }

    void cutTransferContinues()
    {
        const QByteArray newData = changedPack();
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack()));
        const ChunkIndex index = chunkIndexOf(newData, small);
        const DeltaPlan plan = planDelta(index, chunkIndexOf(oldPack(), small).chunks);
        // The scripted answer below covers one range, so the rest of the test rests on this.
        QCOMPARE(plan.ranges.size(), std::size_t(1));
        const FetchRange range = plan.ranges[0];

        // The range breaks off half-way: what was copied before it stays.
        ScriptedHttpServer server;
        server.setRoute(indexTarget(newData),
                        ScriptedHttpServer::response(200, chunkIndexBytesOf(newData, small)));
        // The header promises the full length, but half of it is sent before the connection
        // closes. That must count as an interruption, not as a reason to fall back.
        server.setRoute(
            "/pack.pak",
            {ScriptedHttpServer::Step::send(ScriptedHttpServer::head(
                 206, {"Content-Range: bytes " + QByteArray::number(qulonglong(range.offset)) +
                           '-' + QByteArray::number(qulonglong(range.offset + range.length - 1)) +
                           '/' + QByteArray::number(newData.size()),
                       "Content-Length: " + QByteArray::number(qulonglong(range.length))})),
             ScriptedHttpServer::Step::send(newData.mid(int(range.offset), int(range.length / 2))),
             ScriptedHttpServer::Step::close()});
        QVERIFY(server.listen());
        const DeltaRun cut = runDelta(server.baseUrl(), newData);
        QVERIFY2(cut.result.outcome == DeltaTransfer::Outcome::Interrupted,
                 qPrintable(cut.result.reason));
        QCOMPARE(cut.installed, oldPack());
        const QString partPath =
            QString::fromStdString(ReplacementFile::temporaryPathFor("pack.pak"));
        // The part ends where the missing range begins. Neither the half that arrived nor anything
        // behind the range is kept.
        QCOMPARE(QFileInfo(partPath).size(), qint64(range.offset));

        // The next try continues after the kept chunks.
        NginxServer nginx;
        QVERIFY(nginx.writeFile(QStringLiteral("pack.pak"), newData));
        QVERIFY(nginx.writeFile(QString::fromLatin1(indexTarget(newData).mid(1)),
                                chunkIndexBytesOf(newData, small)));
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        const DeltaRun resumed = runDelta(nginx.baseUrl(), newData);
        QVERIFY2(resumed.result.outcome == DeltaTransfer::Outcome::Done,
                 qPrintable(resumed.result.reason));
        // The first report already includes the kept bytes.
        QCOMPARE(resumed.progress.first(), qint64(range.offset));
        // Only what this run copied counts as reused, which is the chunks behind the range. The
        // kept start is in neither number.
        QCOMPARE(resumed.result.reusedBytes,
                 std::uint64_t(newData.size()) - range.offset - range.length);
        QCOMPARE(resumed.installed, newData);
    }

    // Ranges land at their places in the order they come: the later one
    // first here.
    void rangesComeOutOfOrder()
    {
        QByteArray newData = oldPack();
        // The two changes lie 2,000,004 bytes apart, which gives two ranges. Both must be under
        // way at once for the second answer to overtake the first, as the default of three in
        // flight allows.
        newData.replace(400003, 5000, randomBytes(5000, 21));
        newData.replace(2400007, 5000, randomBytes(5000, 22));
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack()));
        ScriptedHttpServer server;
        server.setRoute(indexTarget(newData),
                        ScriptedHttpServer::response(200, chunkIndexBytesOf(newData, small)));
        // Whichever request comes first is answered last.
        server.setRouteSequence("/pack.pak", {{ScriptedHttpServer::Step::wait(500),
                                               ScriptedHttpServer::Step::ranged(newData, {})},
                                              {ScriptedHttpServer::Step::ranged(newData, {})}});
        QVERIFY(server.listen());
        const DeltaRun run = runDelta(server.baseUrl(), newData);
        QVERIFY2(run.result.outcome == DeltaTransfer::Outcome::Done, qPrintable(run.result.reason));
        QCOMPARE(run.result.ranges, 2);
        QCOMPARE(run.installed, newData);
    }

    // A part that goes on past its good chunks (a start that ended while the
    // old file was read) keeps them and continues after them.
    void partIsCutBackToItsGoodChunks()
    {
        const QByteArray newData = changedPack();
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack()));
        const ChunkIndex index = chunkIndexOf(newData, small);
        // The eleventh chunk ends at 180,224 at the latest, far ahead of the change at 1,600,003,
        // and its end is a chunk boundary, where a part can be continued.
        const Chunk &good = index.chunks[10];
        const qint64 kept = qint64(good.offset + good.length);
        {
            // The block ends the part's life before runDelta() opens the same one.
            ReplacementFile part;
            QVERIFY(part.open("pack.pak"));
            QVERIFY(
                part.setResumeNote(DeltaTransfer::resumeNoteFor(sha256Hex(newData).toStdString())));
            // Good chunks, then 70,000 zeros, then 300,000 right bytes at their right places. The
            // hole is longer than four of the longest chunks. What follows it must not count,
            // since a part is continued from its unbroken start.
            const QByteArray stale = newData.left(int(kept)) + QByteArray(70000, '\0') +
                                     newData.mid(int(kept) + 70000, 300000);
            QVERIFY(part.write(stale.constData(), std::size_t(stale.size())));
            part.keep();
        }
        NginxServer nginx;
        QVERIFY(nginx.writeFile(QStringLiteral("pack.pak"), newData));
        QVERIFY(nginx.writeFile(QString::fromLatin1(indexTarget(newData).mid(1)),
                                chunkIndexBytesOf(newData, small)));
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        const DeltaRun run = runDelta(nginx.baseUrl(), newData);
        QVERIFY2(run.result.outcome == DeltaTransfer::Outcome::Done, qPrintable(run.result.reason));
        // Exactly the end of the eleventh chunk: less would throw good chunks away, more would
        // take the zeros for content.
        QCOMPARE(run.progress.first(), kept);
        QCOMPARE(run.installed, newData);
    }

    void scanFindsWhatThePlanCopies_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<QByteArray>("newData");

        QTest::newRow("one region changed") << oldPack() << changedPack();
        // Runs of zeros cut into many old chunks of one digest, some of
        // which the new file repeats.
        QByteArray repeats = oldPack().left(200000) + QByteArray(600000, '\0') +
                             oldPack().mid(200000, 300000) + QByteArray(400000, '\0');
        QByteArray moved = repeats;
        // The 9 bytes come out of the first run of zeros, which spans 200,000 to 800,000, so all
        // content behind it moves. The appended zeros lengthen the last run from 400,000 to
        // 600,000 bytes, so the new file repeats a digest more often than the old one did.
        moved.remove(700000, 9).append(QByteArray(200000, '\0'));
        QTest::newRow("repeated content") << repeats << moved;
        QTest::newRow("nothing in common") << oldPack() << randomBytes(500000, 21);
    }

    // The scan notes where each chunk of the index lies in the old file,
    // without keeping the old file's chunks, and the plan comes out as from
    // every old chunk.
    void scanFindsWhatThePlanCopies()
    {
        QFETCH(QByteArray, old);
        QFETCH(QByteArray, newData);
        QVERIFY(writeTestFile(QStringLiteral("pack.pak"), old));
        const ChunkIndex index = chunkIndexOf(newData, small);
        ReplacementFile target;
        QVERIFY(target.open("pack.pak"));
        // Collects the old offsets during the scan: the callback below hands it the old file's
        // chunks with their bytes, and oldOffsets() gives the plan its input.
        DeltaPart part(&target, index, "delta test");
        QVERIFY(part.prepare(0));
        std::size_t scanned = 0;
        const FileChunks file = chunkFileExpecting(
            "pack.pak", index.parameters, index.chunks, {},
            [&](const Chunk &chunk, const char *bytes) {
                // Counts the chunks that match nothing as well, so that the total can be compared
                // with a full chunking of the old file.
                ++scanned;
                return part.placeFound(chunk, bytes);
            },
            ChunkList::Skip);
        QVERIFY(file.complete);
        // Follows from ChunkList::Skip: the scan reports its chunks but doesn't store them.
        QVERIFY(file.chunks.empty());
        const std::vector<Chunk> every = chunkIndexOf(old, small).chunks;
        QCOMPARE(scanned, every.size());

        // The yardstick: a plan made from the complete list of old chunks, which the one from the
        // noted offsets must equal.
        const DeltaPlan fromEvery = planDelta(index, every);
        const DeltaPlan fromScan = planDeltaFrom(index, part.oldOffsets());
        // Stricter than equal content. Where many old chunks share a digest, as in the runs of
        // zeros, both plans must pick the same copy.
        QVERIFY(fromScan.copyFrom == fromEvery.copyFrom);
        QCOMPARE(fromScan.ranges.size(), fromEvery.ranges.size());
        // The sizes were compared just before, so the index is valid in both lists.
        for (std::size_t i = 0; i < fromEvery.ranges.size(); ++i) {
            QCOMPARE(fromScan.ranges[i].offset, fromEvery.ranges[i].offset);
            QCOMPARE(fromScan.ranges[i].length, fromEvery.ranges[i].length);
            QCOMPARE(fromScan.ranges[i].chunkCount, fromEvery.ranges[i].chunkCount);
        }
        QCOMPARE(fromScan.fetchedBytes, fromEvery.fetchedBytes);
        QCOMPARE(fromScan.worthIt, fromEvery.worthIt);
    }

private:
    // One changed region in the middle: one range.
    static QByteArray changedPack()
    {
        // A copy of its own, so the shared old pack stays as it is. The data function and the test
        // each call this and must get the same bytes, or the digest in the index would not fit;
        // the fixed seed sees to that.
        QByteArray data = oldPack();
        data.replace(1600003, 5000, randomBytes(5000, 9));
        return data;
    }
};

PATCHER_TEST_CLASS(tst_deltatransfer)
#include "tst_deltatransfer.moc"
