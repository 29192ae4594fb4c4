#include <QtTest>

#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/transfer/transfertestsupport.h"
#include "verify/replacementfile.h"

using Step = ScriptedHttpServer::Step;

// The list downloader against nginx: files land under bare names in the
// current directory, one transfer at a time, with exact console lines.
class DownloadFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void metaObject();
    void localPathFor_data();
    void localPathFor();
    void emptyListFinishesFromEventLoop();
    void appendEmitsAndRequestsNothing();
    void fetchesListFilesInOrder();
    void notFoundKeepsOldFileAndGoesOn();
    void overwritesExistingFile();
    void unopenableSaveFilesAreSkippedInOneGo();
    void streamsKeepTheirOrderInOnePipe();
    void secondAppendWaitsForTransferInFlight();
    void appendAfterDrainStartsAgain();
    void failedWriteIsNoSuccess();
    void namesThatLeaveAreRefused_data();
    void namesThatLeaveAreRefused();
    void destroyedMidTransferLeavesNoFile();

private:
    NginxServer nginx;
    QString base;
};

void DownloadFileTest::initTestCase()
{
    QVERIFY(nginx.writeFile("patchlist.txt", "a.bin " + sha256Hex("a") + "\n"));
    QVERIFY(nginx.writeFile("folders.txt", "data\n"));
    QVERIFY(nginx.writeFile("dir/b.txt", "bee\n"));
    QVERIFY(nginx.writeFile("dir/index.html", "index\n"));
    QVERIFY(nginx.writeFile("with space.txt", "space\n"));
    QVERIFY(nginx.writeFile("big.bin", patternBytes(3 * 1024 * 1024 + 17)));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    base = nginx.baseUrl();
}

void DownloadFileTest::init()
{
    clearCurrentDirectory();
}

void DownloadFileTest::metaObject()
{
    QCOMPARE(
        ownMethods(DownloadFile::staticMetaObject),
        normalizedMethods({"signal finished()", "signal updateProgress(qint64,qint64,QString)",
                           "signal updateProgressLabel(QString)", "signal activateStartButton()",
                           "private slot startNextDownload()",
                           "private slot downloadProgress(qint64 bytesReceived,qint64 bytesTotal)",
                           "private slot downloadFinished()", "private slot downloadReadyRead()"}));
    QCOMPARE(DownloadFile::staticMetaObject.superClass(), &QObject::staticMetaObject);
}

void DownloadFileTest::localPathFor_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");

    QTest::newRow("list file") << "http://h/patch/patchlist.txt"
                               << "patchlist.txt";
    QTest::newRow("last segment only") << "http://h/a/b.txt"
                                       << "b.txt";
    QTest::newRow("trailing slash") << "http://h/a/"
                                    << "download";
    QTest::newRow("no path") << "http://h"
                             << "download";
    QTest::newRow("escaped blank") << "http://h/with%20space.txt"
                                   << "with space.txt";
    QTest::newRow("escaped slash") << "http://h/a%2Fb.txt"
                                   << "b.txt";
    QTest::newRow("backslash") << "http://h/a%5Cb.txt"
                               << "b.txt";
    QTest::newRow("query ignored") << "http://h/a.txt?x=1"
                                   << "a.txt";
}

void DownloadFileTest::localPathFor()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    QCOMPARE(DownloadFile::localPathFor(QUrl::fromEncoded(url.toLatin1(), QUrl::TolerantMode)),
             path);
}

void DownloadFileTest::emptyListFinishesFromEventLoop()
{
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({});
    const QStringList withinCall = log.lines;
    QTest::qWait(50);
    console.stop();
    QCOMPARE(withinCall, QStringList());
    QCOMPARE(log.lines, QStringList({"finished"}));
    QCOMPARE(console.out(), QByteArray());
    QCOMPARE(console.err(), QByteArray());
}

void DownloadFileTest::appendEmitsAndRequestsNothing()
{
    DownloadFile downloader;
    ConsoleCapture console;
    downloader.append({base + "patchlist.txt"});
    const QByteArray outWithinCall = console.out();
    const int repliesWithinCall = downloader.findChildren<QNetworkReply *>().size();
    // Connected only now, and yet every report arrives.
    SignalLog log;
    log.watch(&downloader);
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);
    QCOMPARE(outWithinCall, QByteArray());
    QCOMPARE(repliesWithinCall, 0);
    QCOMPARE(log.milestones(), QStringList({"label(patchlist.txt)", "finished"}));
    QVERIFY(log.lines.contains("progress(71,71)"));
}

void DownloadFileTest::fetchesListFilesInOrder()
{
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    const QStringList urls = {base + "patchlist.txt",    base + "folders.txt", base + "dir/b.txt",
                              base + "with%20space.txt", base + "dir/",        base + "big.bin"};
    ConsoleCapture console;
    downloader.append(urls);
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);

    QByteArray out;
    for (const QString &url : urls)
        out += "Downloading " + url.toUtf8() + "...\nSucceeded.\n";
    QCOMPARE(console.out(), out);
    QCOMPARE(console.err(), QByteArray());
    QCOMPARE(log.milestones(), QStringList({"label(patchlist.txt)", "label(folders.txt)",
                                            "label(b.txt)", "label(with space.txt)",
                                            "label(download)", "label(big.bin)", "finished"}));
    QCOMPARE(log.count("finished"), 1);
    QCOMPARE(readTestFile("patchlist.txt"), readTestFile(nginx.pathOf("patchlist.txt")));
    QCOMPARE(readTestFile("folders.txt"), QByteArray("data\n"));
    QCOMPARE(readTestFile("b.txt"), QByteArray("bee\n"));
    QCOMPARE(readTestFile("with space.txt"), QByteArray("space\n"));
    QCOMPARE(readTestFile("download"), QByteArray("index\n"));
    QCOMPARE(readTestFile("big.bin"), readTestFile(nginx.pathOf("big.bin")));
    QCOMPARE(log.lastReceived, qint64(3 * 1024 * 1024 + 17));
    QCOMPARE(log.lastTotal, qint64(3 * 1024 * 1024 + 17));
    for (const QString &rate : qAsConst(log.rates))
        QVERIFY2(
            QRegularExpression("^(--|\\d+(\\.\\d)?) (bytes/sec|kB/s|MB/s)$").match(rate).hasMatch(),
            qPrintable(rate));
}

void DownloadFileTest::notFoundKeepsOldFileAndGoesOn()
{
    QVERIFY(writeTestFile("missing.txt", "stale\n"));
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({base + "missing.txt", base + "folders.txt"});
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);
    QCOMPARE(console.err(), "Failed: Error transferring " + base.toUtf8() +
                                "missing.txt - server replied: Not Found\n");
    QCOMPARE(console.out(), "Downloading " + base.toUtf8() + "missing.txt...\nDownloading " +
                                base.toUtf8() + "folders.txt...\nSucceeded.\n");
    QCOMPARE(readTestFile("missing.txt"), QByteArray("stale\n"));
    QCOMPARE(readTestFile("folders.txt"), QByteArray("data\n"));
}

void DownloadFileTest::overwritesExistingFile()
{
    QVERIFY(writeTestFile("folders.txt", QByteArray(10000, 'x')));
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({base + "folders.txt"});
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);
    QCOMPARE(readTestFile("folders.txt"), QByteArray("data\n"));
}

void DownloadFileTest::unopenableSaveFilesAreSkippedInOneGo()
{
    // A folder of the same name cannot be opened as a file.
    QVERIFY(QDir().mkpath("x1.txt"));
    QVERIFY(QDir().mkpath("x2.txt"));
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QString url1 = server.baseUrl() + "x1.txt";
    const QString url2 = server.baseUrl() + "x2.txt";

    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({url1, url2});
    // Both are skipped and finished() follows within the first turn of the
    // event loop, with no request.
    QCoreApplication::processEvents();
    console.stop();
    QCOMPARE(log.lines, QStringList({"label(x1.txt)", "label(x2.txt)", "finished"}));
    QCOMPARE(console.out(), QByteArray());
    QCOMPARE(console.err(),
             "Problem opening save file 'x1.txt' for download '" + url1.toUtf8() +
                 "': Is a directory\nProblem opening save file 'x2.txt' for download '" +
                 url2.toUtf8() + "': Is a directory\n");
    QTest::qWait(100);
    QCOMPARE(server.requests(), QList<QByteArray>());
    QVERIFY(QFileInfo("x1.txt").isDir());
}

void DownloadFileTest::streamsKeepTheirOrderInOnePipe()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/ok.txt", ScriptedHttpServer::response(200, "ok\n"));
    server.setRoute("/moved.txt", ScriptedHttpServer::response(301, "", {"Location: /ok.txt"}));
    QVERIFY(QDir().mkpath("dir.txt"));
    const QString b = server.baseUrl();

    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console(ConsoleCapture::Merged);
    downloader.append({b + "ok.txt", b + "gone.txt", b + "dir.txt", b + "moved.txt", b + "ok.txt"});
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);
    const QByteArray u = b.toUtf8();
    QCOMPARE(console.out(), "Downloading " + u +
                                "ok.txt...\nSucceeded.\n"
                                "Downloading " +
                                u + "gone.txt...\nFailed: Error transferring " + u +
                                "gone.txt - server replied: Scripted\n"
                                "Problem opening save file 'dir.txt' for download '" +
                                u +
                                "dir.txt': Is a directory\n"
                                "Downloading " +
                                u +
                                "moved.txt...\n"
                                "Request: " +
                                u +
                                "moved.txt was redirected with code: 301\n"
                                "Redirected to: " +
                                u +
                                "ok.txt\n"
                                "Downloading " +
                                u + "ok.txt...\nSucceeded.\n");
}

void DownloadFileTest::secondAppendWaitsForTransferInFlight()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QByteArray body = patternBytes(20000);
    server.setRoute(
        "/slow.bin",
        {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 20000"}) + body.left(100)),
         Step::wait(300), Step::send(body.mid(100))});
    server.setRoute("/second.txt", ScriptedHttpServer::response(200, "second\n"));
    server.setRoute("/third.txt", ScriptedHttpServer::response(200, "third\n"));

    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({server.baseUrl() + "slow.bin"});
    // The queue is empty while slow.bin is in flight: exactly when a careless
    // append would start a second transfer beside it.
    QVERIFY(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10000));
    downloader.append({server.baseUrl() + "second.txt"});
    downloader.append({server.baseUrl() + "third.txt"});
    const bool drained = log.waitFor("finished");
    QTest::qWait(50);
    console.stop();
    QVERIFY(drained);
    QCOMPARE(server.maxConcurrentRequests(), 1);
    QCOMPARE(server.requests(), QList<QByteArray>({"/slow.bin", "/second.txt", "/third.txt"}));
    QCOMPARE(log.milestones(),
             QStringList({"label(slow.bin)", "label(second.txt)", "label(third.txt)", "finished"}));
    QCOMPARE(readTestFile("slow.bin"), body);
    QCOMPARE(readTestFile("third.txt"), QByteArray("third\n"));
    QCOMPARE(console.err(), QByteArray());
}

void DownloadFileTest::appendAfterDrainStartsAgain()
{
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({base + "folders.txt"});
    QVERIFY(log.waitFor("finished"));
    downloader.append({base + "dir/b.txt"});
    const bool drained = log.waitFor("finished", 2);
    console.stop();
    QVERIFY(drained);
    QCOMPARE(log.milestones(),
             QStringList({"label(folders.txt)", "finished", "label(b.txt)", "finished"}));
    QCOMPARE(readTestFile("b.txt"), QByteArray("bee\n"));
}

void DownloadFileTest::failedWriteIsNoSuccess()
{
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    bool drained = false;
    {
        FileSizeLimit limit(4096);
        downloader.append({base + "big.bin", base + "folders.txt"});
        drained = log.waitFor("finished");
    }
    console.stop();
    QVERIFY(drained);
    QCOMPARE(console.err(), QByteArray("Failed: Cannot write big.bin: File too large\n"));
    QCOMPARE(console.out(), "Downloading " + base.toUtf8() + "big.bin...\nDownloading " +
                                base.toUtf8() + "folders.txt...\nSucceeded.\n");
    QVERIFY(!QFileInfo::exists("big.bin"));
    QVERIFY(!QFileInfo::exists(QString("big.bin") + ReplacementFile::temporarySuffix));
    QCOMPARE(readTestFile("folders.txt"), QByteArray("data\n"));
}

void DownloadFileTest::namesThatLeaveAreRefused_data()
{
    QTest::addColumn<QString>("path"); // URL path
    QTest::addColumn<QString>("name");

    QTest::newRow("dot dot") << "/a/%2E%2E"
                             << "..";
    // Drive-relative on Windows: the current folder of drive C, not ours.
    QTest::newRow("drive prefix") << "/C:up.txt"
                                  << "C:up.txt";
}

void DownloadFileTest::namesThatLeaveAreRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QString url = server.baseUrl().chopped(1) + path;

    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({url});
    const bool drained = log.waitFor("finished");
    QTest::qWait(50);
    console.stop();
    QVERIFY(drained);
    QCOMPARE(log.lines, QStringList({"label(" + name + ")", "finished"}));
    QCOMPARE(console.err(), "Problem opening save file '" + name.toUtf8() + "' for download '" +
                                QUrl::fromEncoded(url.toUtf8()).toEncoded() +
                                "': The path leads outside the current directory\n");
    QCOMPARE(server.requests(), QList<QByteArray>());
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void DownloadFileTest::destroyedMidTransferLeavesNoFile()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/stalled.bin",
                    {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100000"}) +
                                QByteArray(5000, 's')),
                     Step::wait(10000), Step::send(QByteArray(95000, 's'))});
    {
        auto *downloader = new DownloadFile;
        SignalLog log;
        log.watch(downloader);
        ConsoleCapture console;
        downloader->append({server.baseUrl() + "stalled.bin"});
        const QString part = QString("stalled.bin") + ReplacementFile::temporarySuffix;
        const bool started = QTest::qWaitFor([&] { return QFileInfo(part).size() == 5000; }, 10000);
        delete downloader;
        QTest::qWait(50); // anything the reply still had queued must find nobody
        console.stop();
        QVERIFY(started);
        QCOMPARE(log.milestones(), QStringList({"label(stalled.bin)"}));
    }
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(DownloadFileTest)
#include "tst_downloadfile.moc"
