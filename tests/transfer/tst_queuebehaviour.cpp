#include <QtTest>

#include <algorithm>
#include <memory>

#include "files/replacementfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"
#include "verify/digestcache.h"

using Step = ScriptedHttpServer::Step;

namespace {

// Either downloader, so that one case runs against both. The patch downloader
// takes its local paths and listed paths relative to baseUrl.
class AnyDownloader
{
public:
    AnyDownloader(bool patch, const QString &baseUrl)
    {
        if (patch)
            patchDownloader = std::make_unique<DownloadManager>(baseUrl, nullptr);
        else
            listDownloader = std::make_unique<DownloadFile>();
    }

    void append(const QStringList &urls)
    {
        if (patchDownloader)
            patchDownloader->append(urls);
        else
            listDownloader->append(urls);
    }

    void watch(SignalLog &log)
    {
        if (patchDownloader)
            log.watch(patchDownloader.get());
        else
            log.watch(listDownloader.get());
    }

    QObject *object() const
    {
        return patchDownloader ? static_cast<QObject *>(patchDownloader.get())
                               : listDownloader.get();
    }

    void destroy()
    {
        patchDownloader.reset();
        listDownloader.reset();
    }

private:
    std::unique_ptr<DownloadFile> listDownloader;
    std::unique_ptr<DownloadManager> patchDownloader;
};

// The signal that ends a drained queue: the patch downloader says more after
// finished().
QString lastSignal(bool patch)
{
    return patch ? QStringLiteral("start") : QStringLiteral("finished");
}

// The milestones of one pass through the queue: each entry's label and, from
// the patch downloader, its running count of successes after each success;
// then the end of the queue. countBefore: successes of earlier passes.
using Entries = QList<QPair<QString, bool>>; // local path, succeeds
QStringList queuePass(bool patch, const Entries &entries, int countBefore = 0)
{
    QStringList milestones;
    int count = countBefore;
    for (const auto &entry : entries) {
        milestones << "label(" + entry.first + ")";
        if (patch && entry.second)
            milestones << QStringLiteral("total(%1)").arg(++count);
    }
    milestones << "finished";
    if (patch)
        milestones << "label(Finished)"
                   << "end(100,100)"
                   << "start";
    return milestones;
}

// The patch downloader keeps only what patchlist.txt lists, so it gets one
// for the files (listed path -> content); the list downloader needs none.
void listForPatch(bool patch, const QList<QPair<QString, QByteArray>> &files)
{
    if (!patch)
        return;
    QByteArray text;
    for (const auto &file : files)
        text += file.first.toUtf8() + ' ' + sha256Hex(file.second) + '\n';
    QVERIFY(writeTestFile("patchlist.txt", text));
}

// The files in the current directory before a run: what listForPatch wrote.
QStringList filesBefore(bool patch)
{
    return patch ? QStringList({"patchlist.txt"}) : QStringList();
}

void addDownloaderColumn()
{
    QTest::addColumn<bool>("patch");
}

void addRowPerDownloader(const char *tag)
{
    addDownloaderColumn();
    QTest::addRow("%s, list downloader", tag) << false;
    QTest::addRow("%s, patch downloader", tag) << true;
}

} // namespace

// What the queue both downloaders are made of promises, run against each:
// when it starts and ends, one transfer after another across appends, and
// which local problems skip an entry without stopping the rest.
class tst_queuebehaviour : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { clearCurrentDirectory(); }

    void emptyListFinishesFromEventLoop_data() { addRowPerDownloader("empty"); }
    void emptyListFinishesFromEventLoop();
    void appendEmitsAndRequestsNothing_data() { addRowPerDownloader("one file"); }
    void appendEmitsAndRequestsNothing();
    void secondAppendWaitsForTransferInFlight_data() { addRowPerDownloader("two more"); }
    void secondAppendWaitsForTransferInFlight();
    void appendAfterDrainStartsAgain_data() { addRowPerDownloader("twice"); }
    void appendAfterDrainStartsAgain();
    void notFoundKeepsOldFileAndGoesOn_data();
    void notFoundKeepsOldFileAndGoesOn();
    void failedWriteIsNoSuccess_data();
    void failedWriteIsNoSuccess();
    void unopenableSaveFilesAreSkippedInOneGo_data() { addRowPerDownloader("two folders"); }
    void unopenableSaveFilesAreSkippedInOneGo();
    void openFailures_data();
    void openFailures();
    void namesThatLeaveAreRefused_data();
    void namesThatLeaveAreRefused();
    void destroyedMidTransferLeavesNoFile_data() { addRowPerDownloader("stalled"); }
    void destroyedMidTransferLeavesNoFile();

private:
    NginxServer nginx;
    QString base;
    QList<QPair<QString, QByteArray>> served;
};

void tst_queuebehaviour::initTestCase()
{
    served = {
        {"a.bin", patternBytes(1000, 1)},
        {"b.bin", patternBytes(70000, 2)},
        // Below and above the patch downloader's resume size (8 MiB).
        {"big.bin", patternBytes(3 * 1024 * 1024 + 17, 3)},
        {"large.bin", patternBytes(40 * 1024 * 1024 + 3, 4)},
    };
    for (const auto &file : qAsConst(served))
        QVERIFY(nginx.writeFile(file.first, file.second));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    base = nginx.baseUrl();
}

void tst_queuebehaviour::emptyListFinishesFromEventLoop()
{
    QFETCH(bool, patch);
    listForPatch(patch, served);
    AnyDownloader downloader(patch, base);
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({});
    const QStringList withinCall = log.lines;
    // The first signal, then whatever it posted.
    QVERIFY(QTest::qWaitFor([&log] { return !log.lines.isEmpty(); }, 5000));
    QCoreApplication::processEvents();
    console.stop();
    QCOMPARE(withinCall, QStringList());
    // Nothing was fetched: only finished(), with no "Finished" report.
    QCOMPARE(log.lines, QStringList({"finished"}));
    QCOMPARE(console.out(), QByteArray());
    QCOMPARE(console.err(), QByteArray());
}

void tst_queuebehaviour::appendEmitsAndRequestsNothing()
{
    QFETCH(bool, patch);
    listForPatch(patch, served);
    AnyDownloader downloader(patch, base);
    ConsoleCapture console;
    downloader.append({base + "a.bin"});
    const QByteArray outWithinCall = console.out();
    const int repliesWithinCall = downloader.object()->findChildren<QNetworkReply *>().size();
    // Connected only now, and yet every report arrives.
    SignalLog log;
    downloader.watch(log);
    const bool drained = log.waitFor(lastSignal(patch));
    console.stop();
    QVERIFY(drained);
    QCOMPARE(outWithinCall, QByteArray());
    QCOMPARE(repliesWithinCall, 0);
    QCOMPARE(log.milestones(), queuePass(patch, {{"a.bin", true}}));
    QVERIFY(log.lines.contains("progress(1000,1000)"));
}

void tst_queuebehaviour::secondAppendWaitsForTransferInFlight()
{
    QFETCH(bool, patch);
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QByteArray body = patternBytes(20000);
    server.setRoute(
        "/slow.bin",
        {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 20000"}) + body.left(100)),
         Step::wait(300), Step::send(body.mid(100))});
    server.setRoute("/second.txt", ScriptedHttpServer::response(200, "second\n"));
    server.setRoute("/third.txt", ScriptedHttpServer::response(200, "third\n"));
    listForPatch(patch, {{"slow.bin", body}, {"second.txt", "second\n"}, {"third.txt", "third\n"}});

    AnyDownloader downloader(patch, server.baseUrl());
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({server.baseUrl() + "slow.bin"});
    // The queue is empty while slow.bin is in flight: exactly when a careless
    // append would start a second transfer beside it, or a second run.
    QVERIFY(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10000));
    downloader.append({server.baseUrl() + "second.txt"});
    downloader.append({server.baseUrl() + "third.txt"});
    const bool drained = log.waitFor(lastSignal(patch));
    QTest::qWait(50);
    console.stop();
    QVERIFY(drained);
    // Short answers are served whole at once, so this counts only requests
    // beside slow.bin.
    QCOMPARE(server.maxConcurrentRequests(), 1);
    // The patch downloader has the other two in flight together, in either
    // order; the list downloader fetches one at a time.
    QList<QByteArray> requests = server.requests();
    if (patch && requests.size() > 1)
        std::sort(requests.begin() + 1, requests.end());
    QCOMPARE(requests, QList<QByteArray>({"/slow.bin", "/second.txt", "/third.txt"}));
    QCOMPARE(log.milestones(),
             queuePass(patch, {{"slow.bin", true}, {"second.txt", true}, {"third.txt", true}}));
    QCOMPARE(readTestFile("slow.bin"), body);
    QCOMPARE(readTestFile("third.txt"), QByteArray("third\n"));
    QCOMPARE(console.err(), QByteArray());
}

void tst_queuebehaviour::appendAfterDrainStartsAgain()
{
    QFETCH(bool, patch);
    listForPatch(patch, served);
    AnyDownloader downloader(patch, base);
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({base + "a.bin"});
    QVERIFY(log.waitFor(lastSignal(patch)));
    downloader.append({base + "b.bin"});
    const bool drained = log.waitFor(lastSignal(patch), 2);
    console.stop();
    QVERIFY(drained);
    // The patch downloader's count goes on: it counts every file it fetched.
    QCOMPARE(log.milestones(),
             queuePass(patch, {{"a.bin", true}}) + queuePass(patch, {{"b.bin", true}}, 1));
    QCOMPARE(readTestFile("b.bin"), served.at(1).second);
}

void tst_queuebehaviour::notFoundKeepsOldFileAndGoesOn_data()
{
    addDownloaderColumn();
    QTest::addColumn<QByteArray>("old"); // missing.bin before the run; empty: none

    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        QTest::addRow("nothing there before, %s", kind) << patch << QByteArray();
        QTest::addRow("an old version stays, %s", kind) << patch << QByteArray("stale\n");
    }
}

void tst_queuebehaviour::notFoundKeepsOldFileAndGoesOn()
{
    QFETCH(bool, patch);
    QFETCH(QByteArray, old);
    if (!old.isEmpty())
        QVERIFY(writeTestFile("missing.bin", old));
    listForPatch(patch, served);

    AnyDownloader downloader(patch, base);
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({base + "a.bin", base + "missing.bin", base + "b.bin"});
    const bool drained = log.waitFor(lastSignal(patch));
    console.stop();
    QVERIFY(drained);
    const QByteArray u = base.toUtf8();
    QCOMPARE(console.err(),
             "Failed: Error transferring " + u + "missing.bin - server replied: Not Found\n");
    QCOMPARE(console.out(), "Downloading " + u + "a.bin...\nSucceeded.\nDownloading " + u +
                                "missing.bin...\nDownloading " + u + "b.bin...\nSucceeded.\n");
    QCOMPARE(log.milestones(),
             queuePass(patch, {{"a.bin", true}, {"missing.bin", false}, {"b.bin", true}}));
    QCOMPARE(QFileInfo::exists("missing.bin"), !old.isEmpty());
    QCOMPARE(readTestFile("missing.bin"), old);
    QCOMPARE(readTestFile("b.bin"), served.at(1).second);
}

void tst_queuebehaviour::failedWriteIsNoSuccess_data()
{
    addDownloaderColumn();
    QTest::addColumn<QString>("name");   // served by nginx
    QTest::addColumn<QByteArray>("old"); // the file before the run; empty: none
    QTest::addColumn<int>("limit");      // bytes a file may grow to

    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        QTest::addRow("below the resume size, nothing there before, %s", kind)
            << patch << "big.bin" << QByteArray() << 4096;
        // A part that could be resumed is still no good after a failed write.
        QTest::addRow("above the resume size, an old version stays, %s", kind)
            << patch << "large.bin" << QByteArray("old version") << 1024 * 1024;
    }
}

void tst_queuebehaviour::failedWriteIsNoSuccess()
{
    QFETCH(bool, patch);
    QFETCH(QString, name);
    QFETCH(QByteArray, old);
    QFETCH(int, limit);
    if (!old.isEmpty())
        QVERIFY(writeTestFile(name, old));
    listForPatch(patch, served);

    AnyDownloader downloader(patch, base);
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    bool drained = false;
    {
        // The disk "fills up": writes fail with the system's own error.
        FileSizeLimit fileSizeLimit{rlim_t(limit)};
        downloader.append({base + name, base + "a.bin"});
        drained = log.waitFor(lastSignal(patch));
    }
    console.stop();
    QVERIFY(drained);
    QCOMPARE(console.err(), "Failed: Cannot write " + name.toUtf8() + ": File too large\n");
    QCOMPARE(console.out(), "Downloading " + (base + name).toUtf8() + "...\nDownloading " +
                                base.toUtf8() + "a.bin...\nSucceeded.\n");
    QCOMPARE(QFileInfo::exists(name), !old.isEmpty());
    QCOMPARE(readTestFile(name), old);
    QCOMPARE(readTestFile("a.bin"), served.at(0).second);
    // No part left behind.
    QStringList files = filesBefore(patch) << "a.bin";
    if (!old.isEmpty())
        files << name;
    if (patch)
        files << DigestCache::fileName;
    files.sort();
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
    QCOMPARE(log.milestones(), queuePass(patch, {{name, false}, {"a.bin", true}}));
}

void tst_queuebehaviour::unopenableSaveFilesAreSkippedInOneGo()
{
    QFETCH(bool, patch);
    // A folder of the same name cannot be opened as a file.
    QVERIFY(QDir().mkpath("x1.txt"));
    QVERIFY(QDir().mkpath("x2.txt"));
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QString url1 = server.baseUrl() + "x1.txt";
    const QString url2 = server.baseUrl() + "x2.txt";
    listForPatch(patch, {{"x1.txt", "x1\n"}, {"x2.txt", "x2\n"}});

    AnyDownloader downloader(patch, server.baseUrl());
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({url1, url2});
    // Both are skipped and the queue ends within the first turn of the event
    // loop, with no request.
    QCoreApplication::processEvents();
    console.stop();
    QCOMPARE(log.lines, queuePass(patch, {{"x1.txt", false}, {"x2.txt", false}}));
    QCOMPARE(console.out(), QByteArray());
    QCOMPARE(console.err(),
             "Problem opening save file 'x1.txt' for download '" + url1.toUtf8() +
                 "': Is a directory\nProblem opening save file 'x2.txt' for download '" +
                 url2.toUtf8() + "': Is a directory\n");
    QTest::qWait(100);
    QCOMPARE(server.requests(), QList<QByteArray>());
    QVERIFY(QFileInfo("x1.txt").isDir());
}

void tst_queuebehaviour::openFailures_data()
{
    addDownloaderColumn();
    QTest::addColumn<QString>("folder"); // made before the run
    QTest::addColumn<QString>("entry");  // below the base URL
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("reason");

    for (const bool patch : {false, true}) {
        QTest::addRow("a folder of that name, %s", patch ? "patch downloader" : "list downloader")
            << patch << "a.bin"
            << "a.bin"
            << "a.bin"
            << "Is a directory";
    }
    // Only the patch downloader saves below folders, and its local path keeps
    // a trailing slash.
    QTest::newRow("folder missing, patch downloader") << true << QString() << "nowhere/a.bin"
                                                      << "nowhere/a.bin"
                                                      << "No such file or directory";
    QTest::newRow("names a folder, patch downloader") << true << "data"
                                                      << "data/"
                                                      << "data/"
                                                      << "Is a directory";
}

void tst_queuebehaviour::openFailures()
{
    QFETCH(bool, patch);
    QFETCH(QString, folder);
    QFETCH(QString, entry);
    QFETCH(QString, local);
    QFETCH(QString, reason);

    if (!folder.isEmpty())
        QVERIFY(QDir().mkpath(folder));
    listForPatch(patch, served);
    AnyDownloader downloader(patch, base);
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({base + entry, base + "b.bin"});
    const bool drained = log.waitFor(lastSignal(patch));
    console.stop();
    QVERIFY(drained);
    QCOMPARE(console.err(), "Problem opening save file '" + local.toUtf8() + "' for download '" +
                                (base + entry).toUtf8() + "': " + reason.toUtf8() + '\n');
    QCOMPARE(console.out(), "Downloading " + base.toUtf8() + "b.bin...\nSucceeded.\n");
    QCOMPARE(log.milestones(), queuePass(patch, {{local, false}, {"b.bin", true}}));
    QCOMPARE(readTestFile("b.bin"), served.at(1).second);
}

void tst_queuebehaviour::namesThatLeaveAreRefused_data()
{
    addDownloaderColumn();
    QTest::addColumn<QString>("entry"); // below the base URL, as the server list could give it
    QTest::addColumn<QString>("local");

    struct Row
    {
        const char *tag;
        QString entry;
        QString listLocal;  // empty: the list downloader's bare name stays here
        QString patchLocal; // empty: the patch downloader's path stays here
    };
    const QString nul = QString::fromUtf8("escape8.bin\0.txt", 16);
    const QVector<Row> rows = {
        {"dot dot", "../escape1.bin", {}, "../escape1.bin"},
        {"escaped dot dot", "%2E%2E/escape2.bin", {}, "../escape2.bin"},
        {"dot dot in the middle", "data/../../escape3.bin", {}, "data/../../escape3.bin"},
        {"dot dot with backslash", "..%5Cescape4.bin", {}, "../escape4.bin"},
        {"leading slash", "%2Ftmp%2Fescape5.bin", {}, "/tmp/escape5.bin"},
        {"leading backslash", "%5Ctmp%5Cescape6.bin", {}, "/tmp/escape6.bin"},
        {"drive letter", "C:%5Cescape7.bin", {}, "C:/escape7.bin"},
        {"NUL byte", "escape8.bin%00.txt", nul, nul},
        {"dot dot last", "a/%2E%2E", "..", "a/.."},
        // Drive-relative on Windows: the current folder of drive C, not ours.
        {"drive prefix", "C:up.txt", "C:up.txt", "C:up.txt"},
    };
    for (const Row &row : rows) {
        if (!row.listLocal.isEmpty())
            QTest::addRow("%s, list downloader", row.tag) << false << row.entry << row.listLocal;
        if (!row.patchLocal.isEmpty())
            QTest::addRow("%s, patch downloader", row.tag) << true << row.entry << row.patchLocal;
    }
}

void tst_queuebehaviour::namesThatLeaveAreRefused()
{
    QFETCH(bool, patch);
    QFETCH(QString, entry);
    QFETCH(QString, local);

    // The server would answer, so a request that got through would show.
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    const QString url = server.baseUrl() + entry;
    const QString parent = QDir::current().absoluteFilePath("..");
    // ".." names a folder that is there anyway.
    const QString name = local.section('/', -1).section(QChar(0), 0, 0);
    const bool nameLands = name != "..";
    QVERIFY(!nameLands || !QFileInfo::exists(parent + "/" + name));
    listForPatch(patch, {{entry, "x"}});

    AnyDownloader downloader(patch, server.baseUrl());
    SignalLog log;
    downloader.watch(log);
    ConsoleCapture console;
    downloader.append({url});
    const bool drained = log.waitFor(lastSignal(patch));
    QTest::qWait(50);
    console.stop();
    QVERIFY(drained);

    // printf's %s ends at a NUL.
    QCOMPARE(console.err(), "Problem opening save file '" +
                                local.section(QChar(0), 0, 0).toLocal8Bit() + "' for download '" +
                                QUrl::fromEncoded(url.toLatin1()).toEncoded() +
                                "': The path leads outside the current directory\n");
    QCOMPARE(console.out(), QByteArray());
    QCOMPARE(server.requests(), QList<QByteArray>());
    QCOMPARE(log.lines, queuePass(patch, {{local, false}}));
    if (nameLands) {
        QVERIFY(!QFileInfo::exists(parent + "/" + name));
        QVERIFY(!QFileInfo::exists("/tmp/" + name));
    }
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             filesBefore(patch));
}

void tst_queuebehaviour::destroyedMidTransferLeavesNoFile()
{
    QFETCH(bool, patch);
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/stalled.bin",
                    {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100000"}) +
                                QByteArray(5000, 's')),
                     Step::wait(10000), Step::send(QByteArray(95000, 's'))});
    listForPatch(patch, {{"stalled.bin", QByteArray(100000, 's')}});
    {
        AnyDownloader downloader(patch, server.baseUrl());
        SignalLog log;
        downloader.watch(log);
        ConsoleCapture console;
        downloader.append({server.baseUrl() + "stalled.bin"});
        const QString part =
            QString::fromStdString(ReplacementFile::temporaryPathFor("stalled.bin"));
        const bool started = QTest::qWaitFor([&] { return QFileInfo(part).size() == 5000; }, 10000);
        downloader.destroy();
        QTest::qWait(50); // anything the reply still had queued must find nobody
        console.stop();
        QVERIFY(started);
        QCOMPARE(log.milestones(), QStringList({"label(stalled.bin)"}));
    }
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), filesBefore(patch));
}

PATCHER_TEST_CLASS(tst_queuebehaviour)
#include "tst_queuebehaviour.moc"
