/*
 * Runs DownloadFile from append() to its "finished" signal and checks the saved files, the console
 * text and the order of the signals. One nginx, filled and started in initTestCase(), serves most
 * tests, while init() empties the current directory before each test or data row, so a saved file
 * can only come from the running one. The transfer tests share a fixed order: watch the signals,
 * start the capture, append the URLs, wait, stop the capture, then compare. The last test uses a
 * scripted server instead, for replies such as a redirect.
 */
#include <QtTest>

#include "files/replacementfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"

using Step = ScriptedHttpServer::Step;

// The list downloader against nginx: files land under bare names in the
// current directory, one transfer at a time, with exact console lines.
class tst_downloadfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void metaObject();
    void localPathFor_data();
    void localPathFor();
    void fetchesListFilesInOrder();
    void overwritesExistingFile();
    void streamsKeepTheirOrderInOnePipe();

private:
    NginxServer nginx;
    QString base;
};

void tst_downloadfile::initTestCase()
{
    // a.bin itself is not put on the server: here the list is only a file to fetch, and its digest
    // is not put to use.
    QVERIFY(nginx.writeFile("patchlist.txt", "a.bin " + sha256Hex("a") + "\n"));
    QVERIFY(nginx.writeFile("folders.txt", "data\n"));
    QVERIFY(nginx.writeFile("dir/b.txt", "bee\n"));
    // Answers the URL "dir/", which ends without a file name and is therefore saved as "download".
    QVERIFY(nginx.writeFile("dir/index.html", "index\n"));
    QVERIFY(nginx.writeFile("with space.txt", "space\n"));
    // 3145745 bytes: the 17 extra bytes keep the size off a round block boundary, so a lost tail
    // would show.
    QVERIFY(nginx.writeFile("big.bin", patternBytes(3 * 1024 * 1024 + 17)));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    // The tests append bare paths to this, so it has to end with a slash.
    base = nginx.baseUrl();
}

void tst_downloadfile::init()
{
    clearCurrentDirectory();
}

void tst_downloadfile::metaObject()
{
    // The lists are compared whole, so a signal or slot that is added, dropped or given other
    // parameter types fails here.
    QCOMPARE(
        ownMethods(DownloadFile::staticMetaObject),
        normalizedMethods({"signal finished()", "signal updateProgress(qint64,qint64,QString)",
                           "signal updateProgressLabel(QString)", "signal activateStartButton()",
                           "private slot startNextDownload()",
                           "private slot downloadProgress(qint64 bytesReceived,qint64 bytesTotal)",
                           "private slot downloadFinished()", "private slot downloadReadyRead()"}));
    QCOMPARE(DownloadFile::staticMetaObject.superClass(), &QObject::staticMetaObject);
}

void tst_downloadfile::localPathFor_data()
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
    // The name is taken after decoding: a%2Fb.txt turns into a/b.txt, and the part behind the
    // slash remains.
    QTest::newRow("escaped slash") << "http://h/a%2Fb.txt"
                                   << "b.txt";
    QTest::newRow("backslash") << "http://h/a%5Cb.txt"
                               << "b.txt";
    QTest::newRow("query ignored") << "http://h/a.txt?x=1"
                                   << "a.txt";
}

void tst_downloadfile::localPathFor()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    // fromEncoded() takes the text as already escaped, so the escapes in the rows reach
    // localPathFor() as written.
    QCOMPARE(DownloadFile::localPathFor(QUrl::fromEncoded(url.toLatin1(), QUrl::TolerantMode)),
             path);
}

void tst_downloadfile::fetchesListFilesInOrder()
{
    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    const QStringList urls = {base + "patchlist.txt",    base + "folders.txt", base + "dir/b.txt",
                              base + "with%20space.txt", base + "dir/",        base + "big.bin"};
    ConsoleCapture console;
    downloader.append(urls);
    const bool drained = log.waitFor("finished");
    // The wait's result is checked only after the capture has ended, because QVERIFY leaves the
    // function at once and its message belongs on the real console.
    console.stop();
    QVERIFY(drained);

    QByteArray out;
    // Both lines of one URL come before the first line of the next, so overlapping or reordered
    // transfers would break the comparison.
    for (const QString &url : urls)
        out += "Downloading " + url.toUtf8() + "...\nSucceeded.\n";
    QCOMPARE(console.out(), out);
    QCOMPARE(console.err(), QByteArray());
    // Labels show the local name where the console shows the URL: with%20space.txt is labelled
    // "with space.txt", and dir/ is labelled "download".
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
    // big.bin is last in the list, so the last progress report must be its full size, with
    // received equal to total.
    QCOMPARE(log.lastReceived, qint64(3 * 1024 * 1024 + 17));
    QCOMPARE(log.lastTotal, qint64(3 * 1024 * 1024 + 17));
    // "--" may stand in for the number, which otherwise has at most one decimal: "12.5 kB/s"
    // passes, "12.55 kB/s" does not.
    for (const QString &rate : qAsConst(log.rates))
        QVERIFY2(
            QRegularExpression("^(--|\\d+(\\.\\d)?) (bytes/sec|kB/s|MB/s)$").match(rate).hasMatch(),
            qPrintable(rate));
}

void tst_downloadfile::overwritesExistingFile()
{
    // The old file is longer than the new five bytes, so a save that did not truncate would leave
    // a tail of x behind.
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

void tst_downloadfile::streamsKeepTheirOrderInOnePipe()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/ok.txt", ScriptedHttpServer::response(200, "ok\n"));
    server.setRoute("/moved.txt", ScriptedHttpServer::response(301, "", {"Location: /ok.txt"}));
    // A folder with the name of the save file makes opening it fail. The expected text has no
    // "Downloading" line for that entry, so the file is opened before the transfer is announced.
    QVERIFY(QDir().mkpath("dir.txt"));
    const QString b = server.baseUrl();

    DownloadFile downloader;
    SignalLog log;
    log.watch(&downloader);
    // Merged puts normal and error lines into one stream, which is the only way to check their
    // order against each other.
    ConsoleCapture console(ConsoleCapture::Merged);
    downloader.append({b + "ok.txt", b + "gone.txt", b + "dir.txt", b + "moved.txt", b + "ok.txt"});
    const bool drained = log.waitFor("finished");
    console.stop();
    QVERIFY(drained);
    const QByteArray u = b.toUtf8();
    // The redirect is reported but not followed: ok.txt is downloaded twice, once for each time it
    // stands in the appended list. Each failure is followed by the next entry, so none of them
    // stops the queue.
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

PATCHER_TEST_CLASS(tst_downloadfile)
#include "tst_downloadfile.moc"
