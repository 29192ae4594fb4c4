#include <QtTest>

#include <cerrno>

#include "tests/support/consolecapture.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

const QByteArray body = QByteArray(64 * 1024, 'b') + "end\n";

} // namespace

// The patch downloader given several hosts: what a part carries from one host
// to the next, and a file that cannot be replaced because a process holds it.
class tst_hostfailover : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearCurrentDirectory(); }
    void validatorStaysWithItsHost();
    void redirectIsItsHostsFailure_data();
    void redirectIsItsHostsFailure();
    void heldFileStopsTheQueue();
};

// A part cut on the first host is continued on the second, but that host
// never sees the first one's ETag: equal tags of two servers say nothing.
void tst_hostfailover::validatorStaysWithItsHost()
{
    ScriptedHttpServer first;
    ScriptedHttpServer second;
    first.setRoute("/big.bin",
                   {Step::send(ScriptedHttpServer::head(
                                   200, {"Content-Length: " + QByteArray::number(body.size()),
                                         "ETag: \"same\""}) +
                               body.left(body.size() / 2)),
                    Step::wait(50), Step::close()});
    second.setRoute("/big.bin", {Step::ranged(body, {"ETag: \"same\""})});
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    writeTestFile("patchlist.txt", "big.bin " + sha256Hex(body) + '\n');

    SignalLog log;
    ConsoleCapture console;
    DownloadManager downloader(QStringList{first.baseUrl(), second.baseUrl()}, nullptr);
    DownloadQueue::Limits limits = DownloadManager::defaultLimits();
    limits.resumeThreshold = 1;
    limits.retries = 0;
    downloader.setLimits(limits);
    log.watch(&downloader);
    downloader.append({first.baseUrl() + "big.bin"});
    QVERIFY(log.waitFor("start"));
    console.stop();

    QCOMPARE(readTestFile("big.bin"), body);
    QCOMPARE(second.requestHeads().size(), 1);
    const QByteArray head = second.requestHeads().first();
    QCOMPARE(ScriptedHttpServer::headerValue(head, "Range"),
             "bytes=" + QByteArray::number(body.size() / 2) + '-');
    QVERIFY2(ScriptedHttpServer::headerValue(head, "If-Range").isNull(), head.constData());
    QVERIFY(console.out().contains("Taken from mirror " + second.baseUrl().toUtf8() + '\n'));
}

void tst_hostfailover::redirectIsItsHostsFailure_data()
{
    QTest::addColumn<Script>("primary");
    QTest::addColumn<Script>("mirror");
    // Expected lines; {primary} and {mirror} stand for the hosts' base URLs.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const Script moved = ScriptedHttpServer::response(302, "moved\n", {"Location: /moved.bin"});
    QTest::newRow("the mirror redirects")
        << ScriptedHttpServer::response(404, "not here\n") << moved
        << "Downloading {primary}file.bin...\n"
        << "Request: {mirror}file.bin was redirected with code: 302\n"
           "Redirected to: {mirror}moved.bin\n";
    QTest::newRow("the primary redirects")
        << moved << ScriptedHttpServer::response(200, body)
        << "Downloading {primary}file.bin...\nTaken from mirror {mirror}\nSucceeded.\n"
        << QString();
}

// A redirect is reported for the host that answered it, and like any other
// failure of a host it sends the file on to the next one.
void tst_hostfailover::redirectIsItsHostsFailure()
{
    QFETCH(Script, primary);
    QFETCH(Script, mirror);
    QFETCH(QString, out);
    QFETCH(QString, err);

    ScriptedHttpServer first;
    ScriptedHttpServer second;
    first.setRoute("/file.bin", primary);
    second.setRoute("/file.bin", mirror);
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    writeTestFile("patchlist.txt", "file.bin " + sha256Hex(body) + '\n');

    SignalLog log;
    ConsoleCapture console;
    DownloadManager downloader(QStringList{first.baseUrl(), second.baseUrl()}, nullptr);
    log.watch(&downloader);
    downloader.append({first.baseUrl() + "file.bin"});
    QVERIFY(log.waitFor("start"));
    console.stop();

    for (QString *lines : {&out, &err})
        lines->replace("{primary}", first.baseUrl()).replace("{mirror}", second.baseUrl());
    QCOMPARE(QString::fromUtf8(console.out()), out);
    QCOMPARE(QString::fromUtf8(console.err()), err);
    QCOMPARE(first.requests(), QList<QByteArray>{"/file.bin"});
    QCOMPARE(second.requests(), QList<QByteArray>{"/file.bin"});
    QCOMPARE(QFile::exists("file.bin"), err.isEmpty());
}

// On Windows a file the game holds open refuses the move; here the refusal is
// a folder put in the file's place while it streams, judged "held open" by
// the check the downloader is given. Nothing after it is fetched, nothing
// says "Failed:", and the run is not reported finished.
void tst_hostfailover::heldFileStopsTheQueue()
{
    ScriptedHttpServer server;
    server.setRoute("/held.bin",
                    {Step::send(ScriptedHttpServer::head(
                                    200, {"Content-Length: " + QByteArray::number(body.size())}) +
                                body.left(100)),
                     Step::wait(500), Step::send(body.mid(100))});
    server.setRoute("/after.txt", ScriptedHttpServer::response(200, "after\n"));
    QVERIFY(server.listen());
    writeTestFile("patchlist.txt",
                  "held.bin " + sha256Hex(body) + "\nafter.txt " + sha256Hex("after\n") + '\n');

    SignalLog log;
    QStringList heldReasons;
    ConsoleCapture console;
    DownloadManager downloader(server.baseUrl(), nullptr);
    DownloadQueue::Limits limits = DownloadManager::defaultLimits();
    limits.inFlight = 1;
    downloader.setLimits(limits);
    downloader.setHeldOpenCheck([](unsigned long code) { return code == EISDIR; });
    log.watch(&downloader);
    connect(&downloader, &DownloadManager::fileHeldOpen, this,
            [&heldReasons](const QString &reason) { heldReasons.append(reason); });
    downloader.append({server.baseUrl() + "held.bin", server.baseUrl() + "after.txt"});
    QVERIFY(QTest::qWaitFor([&server] { return !server.requests().isEmpty(); }, 20000));
    QVERIFY(QDir().mkpath(QStringLiteral("held.bin/inside")));
    QVERIFY(QTest::qWaitFor([&heldReasons] { return !heldReasons.isEmpty(); }, 20000));
    QTest::qWait(200); // nothing may follow
    console.stop();

    QCOMPARE(heldReasons.size(), 1);
    QVERIFY2(heldReasons.first().contains(QLatin1String("held.bin")),
             qPrintable(heldReasons.first()));
    QCOMPARE(server.requests(), QList<QByteArray>{"/held.bin"});
    QVERIFY2(!console.err().contains("Failed:"), console.err().constData());
    QCOMPARE(log.count(QStringLiteral("finished")), 0);
    QCOMPARE(log.count(QStringLiteral("start")), 0);
    QVERIFY(!QFile::exists(QStringLiteral("after.txt")));
}

PATCHER_TEST_CLASS(tst_hostfailover)
#include "tst_hostfailover.moc"
