#include <QtTest>

#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"

using Step = ScriptedHttpServer::Step;

namespace {

// Retries as in production, without the pauses between them.
DownloadQueue::Limits quickRetries(DownloadQueue::Limits limits)
{
    limits.retryDelayMs = 10;
    return limits;
}

} // namespace
using Script = ScriptedHttpServer::Script;

// Answers that a real server gives only when something breaks, and redirects,
// through both downloaders. Each entry is followed by a good one, which must
// still arrive. A failure ends as "Failed: ..." with no file left, never as
// "Succeeded.", and counts nothing.
class tst_transferfaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { clearCurrentDirectory(); }
    void faults_data();
    void faults();
    void redirects_data();
    void redirects();

private:
    struct Outcome
    {
        QByteArray out;
        QByteArray err;
        QStringList milestones;
        QStringList lines;
    };
    // Fetches url and then next.txt with one downloader; patch: the patch
    // downloader with a patch list that gives name the digest of intended.
    Outcome fetch(bool patch, const QString &url, const QString &name, const QByteArray &intended);

    ScriptedHttpServer server;
};

void tst_transferfaults::initTestCase()
{
    QVERIFY(server.listen());
    server.setRoute("/next.txt", ScriptedHttpServer::response(200, "next\n"));
}

tst_transferfaults::Outcome tst_transferfaults::fetch(bool patch, const QString &url,
                                                      const QString &name,
                                                      const QByteArray &intended)
{
    Outcome outcome;
    SignalLog log;
    ConsoleCapture console;
    if (patch) {
        writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex(intended) + "\nnext.txt " +
                                           sha256Hex("next\n") + '\n');
        DownloadManager downloader(server.baseUrl(), nullptr);
        downloader.setLimits(quickRetries(DownloadManager::defaultLimits()));
        downloader.append({url, server.baseUrl() + "next.txt"});
        log.watch(&downloader);
        log.waitFor("start", 1, 20000);
    } else {
        DownloadFile downloader;
        downloader.setLimits(quickRetries(DownloadFile::defaultLimits()));
        downloader.append({url, server.baseUrl() + "next.txt"});
        log.watch(&downloader);
        log.waitFor("finished", 1, 20000);
    }
    console.stop();
    outcome.out = console.out();
    outcome.err = console.err();
    outcome.milestones = log.milestones();
    outcome.lines = log.lines;
    return outcome;
}

void tst_transferfaults::faults_data()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("url");         // empty: this row's route on the server
    QTest::addColumn<QByteArray>("served");   // the body as sent, where there is one
    QTest::addColumn<QByteArray>("intended"); // the file as the patch list has it
    QTest::addColumn<QString>("failure");     // the "Failed: " text, or empty; {url}, {name}
    QTest::addColumn<QString>("progress");    // a pattern that some progress line must match
    QTest::addColumn<bool>("qtAccepts");      // Qt misreads the framing as a complete body

    const QByteArray body = patternBytes(64 * 1024, 7);
    const QByteArray size = QByteArray::number(body.size());
    const QByteArray half = body.left(body.size() / 2);
    const QByteArray length = "Content-Length: " + size;
    const QByteArray altered = QByteArray(body).replace(100, 1, "!");
    const QString closedPort =
        QStringLiteral("http://127.0.0.1:%1/refused.bin").arg(freeLoopbackPort());
    const QString mismatch = QStringLiteral("{name} does not match its digest in patchlist.txt");
    // A proxy's error page may be a whole file on an open connection: only
    // its first 64 KiB are read.
    const auto endlessError = [](int status) {
        return Script{Step::send(ScriptedHttpServer::head(status)),
                      Step::repeat(QByteArray(16 * 1024, 'e'), 4096)};
    };
    const QString cutError = QStringLiteral(
        "Error transferring {url} - server replied: Scripted (status %1, its body not read past "
        "64 KiB)");
    // A report of the body in flight, neither empty nor complete.
    const QString partial = "^progress\\((?!0,|" + size + ",)\\d+," + size + "\\)$";

    struct Row
    {
        const char *tag;
        Script script;
        QString url;
        QByteArray served;
        QString listFailure;
        QString patchFailure;
        QString progress;
        bool qtAccepts;
    };
    const QVector<Row> rows = {
        {"complete",
         ScriptedHttpServer::response(200, body),
         {},
         body,
         {},
         {},
         "^progress\\(" + size + "," + size + "\\)$",
         false},
        {"cut short of its Content-Length",
         {Step::send(ScriptedHttpServer::head(200, {length}) + half), Step::wait(50),
          Step::close()},
         {},
         {},
         "Connection closed",
         "Connection closed",
         {},
         false},
        {"connection reset mid-body",
         {Step::send(ScriptedHttpServer::head(200, {length}) + half), Step::wait(50),
          Step::reset()},
         {},
         {},
         "Connection closed",
         "Connection closed",
         {},
         false},
        // A list must be known to be whole; a patch file has its digest.
        {"no Content-Length",
         {Step::send(ScriptedHttpServer::head(200, {"Connection: close"}) + half), Step::wait(150),
          Step::send(body.mid(half.size())), Step::wait(50), Step::close()},
         {},
         body,
         "The server did not say how long {name} is, so it cannot be known to be whole",
         {},
         "^progress\\(\\d+,-1\\)$",
         false},
        {"500",
         ScriptedHttpServer::response(500, "oops\n"),
         {},
         {},
         "Error transferring {url} - server replied: Scripted",
         "Error transferring {url} - server replied: Scripted",
         {},
         false},
        {"404 with an endless body",
         endlessError(404),
         {},
         {},
         cutError.arg(404),
         cutError.arg(404),
         {},
         false},
        {"500 with an endless body",
         endlessError(500),
         {},
         {},
         cutError.arg(500),
         cutError.arg(500),
         {},
         false},
        {"refused connection",
         {},
         closedPort,
         {},
         "Connection refused",
         "Connection refused",
         {},
         false},
        {"one byte altered",
         ScriptedHttpServer::response(200, altered),
         {},
         altered,
         {},
         mismatch,
         {},
         false},
        {"slow body",
         {Step::send(ScriptedHttpServer::head(200, {length}) + body.left(1000)), Step::wait(150),
          Step::send(body.mid(1000, 30000)), Step::wait(150), Step::send(body.mid(31000))},
         {},
         body,
         {},
         {},
         partial,
         false},
        // Neither is a redirect; 304 has no body, and 306 is taken as it comes.
        // A list must be the plain answer to a plain request.
        {"304",
         {Step::send(ScriptedHttpServer::head(304, {"Location: /b.bin"}))},
         {},
         {},
         "The server answered {name} with status 304 instead of the file",
         mismatch,
         {},
         false},
        {"306",
         ScriptedHttpServer::response(306, body, {"Location: /b.bin"}),
         {},
         body,
         "The server answered {name} with status 306 instead of the file",
         {},
         {},
         false},
        // An invalid chunk size reads as 0, the last chunk, in Qt 5's parser.
        {"broken chunked encoding",
         {Step::send(ScriptedHttpServer::head(200, {"Transfer-Encoding: chunked"}) + "400\r\n" +
                     body.left(1024) + "\r\nzz\r\n" + body.mid(1024, 100)),
          Step::wait(50), Step::close()},
         {},
         body.left(1024),
         "?",
         mismatch,
         {},
         true},
        {"two different Content-Lengths",
         {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 1000", length}) + body),
          Step::wait(50), Step::close()},
         {},
         {},
         "The server sent conflicting Content-Length headers",
         "The server sent conflicting Content-Length headers",
         {},
         false},
        {"empty answer, connection closed",
         {Step::close()},
         {},
         {},
         "Connection closed",
         "Connection closed",
         {},
         false},
    };
    for (const Row &row : rows) {
        for (const bool patch : {false, true}) {
            QTest::addRow("%s, %s", row.tag, patch ? "patch downloader" : "list downloader")
                << patch << row.script << row.url << row.served << body
                << (patch ? row.patchFailure : row.listFailure) << row.progress << row.qtAccepts;
        }
    }
}

void tst_transferfaults::faults()
{
    QFETCH(bool, patch);
    QFETCH(Script, script);
    QFETCH(QString, url);
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, intended);
    QFETCH(QString, failure);
    QFETCH(QString, progress);
    QFETCH(bool, qtAccepts);

    QString name;
    if (url.isEmpty()) {
        static int routeNumber = 0;
        name = QStringLiteral("fault%1.bin").arg(++routeNumber);
        server.setRoute("/" + name.toLatin1(), script);
        url = server.baseUrl() + name;
    } else {
        name = DownloadFile::localPathFor(QUrl(url));
    }
    const QString next = server.baseUrl() + "next.txt";
    const Outcome outcome = fetch(patch, url, name, intended);

    if (!patch && qtAccepts)
        QEXPECT_FAIL("", "Qt 5 reads an invalid chunk size as the last chunk", Abort);
    if (failure.isEmpty()) {
        QCOMPARE(outcome.err, QByteArray());
        QCOMPARE(outcome.out, "Downloading " + url.toUtf8() + "...\nSucceeded.\nDownloading " +
                                  next.toUtf8() + "...\nSucceeded.\n");
        QCOMPARE(readTestFile(name), served);
    } else {
        failure.replace("{url}", url).replace("{name}", name);
        QCOMPARE(outcome.err, "Failed: " + failure.toUtf8() + '\n');
        QCOMPARE(outcome.out, "Downloading " + url.toUtf8() + "...\nDownloading " + next.toUtf8() +
                                  "...\nSucceeded.\n");
        QVERIFY(!QFileInfo::exists(name));
    }
    QCOMPARE(readTestFile("next.txt"), QByteArray("next\n"));
    // Failures that may pass are tried three times in all, others once.
    if (url.startsWith(server.baseUrl())) {
        const QByteArray tag = QTest::currentDataTag();
        const bool transient = tag.startsWith("cut short") || tag.startsWith("connection reset") ||
                               tag.startsWith("500") || tag.startsWith("empty answer");
        const int tries = server.requests().count("/" + name.toLatin1());
        // Qt itself sends a request once more when a kept-alive connection
        // closes before any answer.
        QVERIFY2(transient ? tries >= 3 && tries <= 6 : tries == 1,
                 qPrintable(QString::number(tries)));
    }

    QStringList milestones = {"label(" + name + ")"};
    if (patch) {
        const int succeeded = failure.isEmpty() ? 2 : 1;
        if (succeeded == 2)
            milestones << "total(1)";
        milestones << "label(next.txt)" << QStringLiteral("total(%1)").arg(succeeded) << "finished"
                   << "label(Finished)"
                   << "end(100,100)"
                   << "start";
    } else {
        milestones << "label(next.txt)"
                   << "finished";
    }
    QCOMPARE(outcome.milestones, milestones);
    if (!progress.isEmpty() && failure.isEmpty()) {
        QVERIFY2(!outcome.lines.filter(QRegularExpression(progress)).isEmpty(),
                 qPrintable(outcome.lines.join(' ')));
    }
}

void tst_transferfaults::redirects_data()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location"); // sent as is; empty: no Location header
    QTest::addColumn<QString>("target");      // the reported target; %1 = base URL
    QTest::addColumn<bool>("endless");        // the body streams on, on an open connection

    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        QTest::addRow("302 relative, %s", kind) << patch << 302 << QByteArray("elsewhere/b.bin")
                                                << "%1redirect/elsewhere/b.bin" << false;
        QTest::addRow("302 absolute, %s", kind)
            << patch << 302 << QByteArray("http://127.0.0.1:1/b.bin") << "http://127.0.0.1:1/b.bin"
            << false;
        QTest::addRow("302 absolute path, %s", kind)
            << patch << 302 << QByteArray("/b.bin") << "%1b.bin" << false;
        QTest::addRow("302 with an endless body, %s", kind)
            << patch << 302 << QByteArray("/b.bin") << "%1b.bin" << true;
    }
    for (const int status : {301, 303, 307, 308})
        QTest::addRow("%d", status)
            << false << status << QByteArray("/b.bin") << "%1b.bin" << false;
    // Qt gives no redirect target for 305 (use proxy): only the first line.
    QTest::addRow("305") << false << 305 << QByteArray("/b.bin") << QString() << false;
    QTest::addRow("302 without Location") << false << 302 << QByteArray() << QString() << false;
}

void tst_transferfaults::redirects()
{
    QFETCH(bool, patch);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, target);
    QFETCH(bool, endless);

    static int routeNumber = 0;
    const QString name = QStringLiteral("redirect/r%1.bin").arg(++routeNumber);
    QList<QByteArray> headers;
    if (!location.isEmpty())
        headers.append("Location: " + location);
    server.setRoute("/" + name.toLatin1(),
                    endless ? Script{Step::send(ScriptedHttpServer::head(status, headers)),
                                     Step::repeat(QByteArray(16 * 1024, 'm'), 4096)}
                            : ScriptedHttpServer::response(status, "moved\n", headers));
    QDir().mkpath("redirect");
    const QString url = server.baseUrl() + name;
    const int requestsBefore = server.requests().size();

    const Outcome outcome = fetch(patch, url, patch ? name : name.section('/', -1), "moved\n");

    QByteArray report = "Request: " + url.toUtf8() +
                        " was redirected with code: " + QByteArray::number(status) + '\n';
    if (!target.isEmpty())
        report +=
            "Redirected to: " + QString(target).replace("%1", server.baseUrl()).toUtf8() + '\n';
    QCOMPARE(outcome.err, report);
    QCOMPARE(outcome.out, "Downloading " + url.toUtf8() + "...\nDownloading " +
                              server.baseUrl().toUtf8() + "next.txt...\nSucceeded.\n");
    QVERIFY(!QFileInfo::exists(patch ? name : name.section('/', -1)));
    // Reported, never fetched: only the entry itself and next.txt were asked
    // for, in either order, since they are in flight together.
    QList<QByteArray> asked = server.requests().mid(requestsBefore);
    std::sort(asked.begin(), asked.end());
    QCOMPARE(asked, QList<QByteArray>({"/next.txt", "/" + name.toLatin1()}));
    // Not counted.
    const QString local = patch ? name : name.section('/', -1);
    QCOMPARE(outcome.milestones,
             patch ? QStringList({"label(" + local + ")", "label(next.txt)", "total(1)", "finished",
                                  "label(Finished)", "end(100,100)", "start"})
                   : QStringList({"label(" + local + ")", "label(next.txt)", "finished"}));
}

PATCHER_TEST_CLASS(tst_transferfaults)
#include "tst_transferfaults.moc"
