// The window's run against failing servers and unusual installations: it
// ends finished or stopped with a sentence, and leaves the installation as
// it was, never reaching outside it.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/mainwindow.h"
#include "files/replacementfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"
#include "verify/urlpath.h"
#include "workflow/installationlock.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

ino_t inodeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class tst_runfaults : public PatchWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listFailureStopsTheRun_data();
    void listFailureStopsTheRun();
    void silentServerIsReportedInTime_data();
    void silentServerIsReportedInTime();
    void failedFolderListLeavesTheRunGoing_data();
    void failedFolderListLeavesTheRunGoing();
    void secondWindowInTheSameInstallation();
    void staleLockIsTakenOver_data();
    void staleLockIsTakenOver();
    void unwritableFolderIsNotASecondPatcher_data();
    void unwritableFolderIsNotASecondPatcher();
    void quitWithTransfersInFlight();
    void listedPathIsTheLocalPath_data();
    void listedPathIsTheLocalPath();
    void linksInTheInstallation();

private:
    // A small installation: a file, a folder, a program.
    QString makeInstallation(const QString &name) const;
    // The worker and the patch downloader over base, as the window chains
    // them, in the current directory; the patch downloader's console text.
    QByteArray workerThenDownloader(const QString &base);
};

void tst_runfaults::initTestCase()
{
    keepTestRoot();
}

void tst_runfaults::init()
{
    backToTestRoot();
}

void tst_runfaults::cleanup()
{
    endTestFunction();
}

QString tst_runfaults::makeInstallation(const QString &name) const
{
    const QString root = testRoot + QLatin1Char('/') + name;
    writeTestFile(root + QStringLiteral("/README"), "old readme\n");
    writeTestFile(root + QStringLiteral("/data/maps/town.dat"), "old town\n");
    writeTestFile(root + QStringLiteral("/Corvan2.exe"), "#!/bin/sh\n");
    return root;
}

void tst_runfaults::listFailureStopsTheRun_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<Script>("patchlist"); // the answer for patchlist.txt
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("failure"); // the start of the first "Failed: " line

    const QString unreachable = QStringLiteral("Cannot reach the patch server.");
    const QString refused = QStringLiteral("The server sent no patch list.");
    const QString damaged = QStringLiteral("The patch list is damaged.");
    const QByteArray line = "README " + sha256Hex("new readme\n") + '\n';
    QTest::newRow("server down") << false << Script() << unreachable << "Connection refused";
    QTest::newRow("404") << true << ScriptedHttpServer::response(404, "none\n") << refused
                         << "Error transferring";
    QTest::newRow("503 every time")
        << true << ScriptedHttpServer::response(503, "busy\n") << refused << "Error transferring";
    QTest::newRow("never answers") << true << Script{Step::wait(600000)} << unreachable
                                   << "The server sent no complete answer header within 0.3 s";
    QTest::newRow("cut mid-line, no length")
        << true
        << Script{Step::send(ScriptedHttpServer::head(200, {"Connection: close"}) + line +
                             line.left(20)),
                  Step::wait(50), Step::close()}
        << damaged << "The server did not say how long patchlist.txt is";
    QTest::newRow("cut short of its length")
        << true
        << Script{Step::send(ScriptedHttpServer::head(200, {"Content-Length: 500"}) + line),
                  Step::wait(50), Step::close()}
        << unreachable << "Connection closed";
    QTest::newRow("endless, chunked")
        << true
        << Script{Step::send(ScriptedHttpServer::head(200, {"Transfer-Encoding: chunked"})),
                  Step::repeat("100\r\n" + QByteArray(256, 'x') + "\r\n")}
        << damaged << "patchlist.txt is larger than 1 MiB";
    QTest::newRow("compressed") << true
                                << ScriptedHttpServer::response(200, line,
                                                                {"Content-Encoding: gzip"})
                                << damaged << "The server sent patchlist.txt compressed";
    QTest::newRow("redirected") << true
                                << ScriptedHttpServer::response(
                                       302, "", {"Location: /elsewhere/patchlist.txt"})
                                << refused << QString();
}

// A run that cannot get its lists whole stops in the error state: one
// sentence in nameLabel, START disabled, no worker, and the installation
// exactly as before.
void tst_runfaults::listFailureStopsTheRun()
{
    QFETCH(bool, listening);
    QFETCH(Script, patchlist);
    QFETCH(QString, sentence);
    QFETCH(QString, failure);

    ScriptedHttpServer server;
    if (listening) {
        QVERIFY(server.listen(e2ePort));
        server.setRoute("/e2e/patchlist.txt", patchlist);
        server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, "data\nnewfolder\n"));
    }
    const QString installation =
        makeInstallation(QStringLiteral("stopped-") +
                         QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);

    ConsoleCapture console;
    window = openWindowIn(installation, ListLimits::Short);
    // Nothing may follow the sentence.
    const bool stopped = waitUntilTheRunRests(
        window, [this, &sentence] { return text("nameLabel") == sentence; }, 30000);
    console.stop();
    QVERIFY2(stopped, qPrintable(text("nameLabel")));

    QCOMPARE(text("nameLabel"), sentence);
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QCOMPARE(text("progressLabel"), QString()); // no worker ran
    QCOMPARE(installationSnapshot(installation), before);
    if (failure.isEmpty())
        QVERIFY2(console.err().startsWith("Request: "), console.err().constData());
    else
        QVERIFY2(console.err().startsWith("Failed: " + failure.toUtf8()),
                 console.err().constData());
}

void tst_runfaults::silentServerIsReportedInTime_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("budgetMs"); // from the window's start to its sentence

    QTest::newRow("refuses connections") << false << 5000;
    QTest::newRow("accepts and never answers") << true << 45000;
}

// With the real time-outs and pauses: the player hears about a dead or silent
// server in seconds, and the lists after a failed one are never asked for.
void tst_runfaults::silentServerIsReportedInTime()
{
    QFETCH(bool, listening);
    QFETCH(int, budgetMs);

    ScriptedHttpServer server;
    if (listening) {
        QVERIFY(server.listen(e2ePort));
        for (const char *list : {"/e2e/patchlist.txt", "/e2e/folders.txt"})
            server.setRoute(list, {Step::wait(600000)});
    }
    const QString installation =
        makeInstallation(QStringLiteral("silent-") + QString::number(int(listening)));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);

    const QString sentence = QStringLiteral("Cannot reach the patch server.");
    ConsoleCapture console;
    QElapsedTimer clock;
    clock.start();
    window = openWindowIn(installation, ListLimits::Real);
    const bool stopped =
        QTest::qWaitFor([&] { return text("nameLabel") == sentence; }, budgetMs + 60000);
    const qint64 elapsed = clock.elapsed();
    console.stop();
    QVERIFY2(stopped, qPrintable(text("nameLabel")));
    QVERIFY2(elapsed < budgetMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QVERIFY2(!console.out().contains("folders.txt"), console.out().constData());
    for (const QByteArray &target : server.requests())
        QCOMPARE(target, QByteArray("/e2e/patchlist.txt"));
    QCOMPARE(installationSnapshot(installation), before);
}

void tst_runfaults::failedFolderListLeavesTheRunGoing_data()
{
    QTest::addColumn<Script>("folders"); // the answer for folders.txt
    QTest::addColumn<QByteArray>("failure");

    QTest::newRow("404") << ScriptedHttpServer::response(404, "none\n")
                         << QByteArray("Failed: Error transferring");
    QTest::newRow("503 every time")
        << ScriptedHttpServer::response(503, "busy\n") << QByteArray("Failed: Error transferring");
    QTest::newRow("never answers")
        << Script{Step::wait(600000)}
        << QByteArray("Failed: The server sent no complete answer header within 0.3 s");
}

// Only patchlist.txt is needed to check the installation: without a folder
// list the run goes on, the file in a folder that is missing fails on its
// own, and the rest is patched.
void tst_runfaults::failedFolderListLeavesTheRunGoing()
{
    QFETCH(Script, folders);
    QFETCH(QByteArray, failure);

    const QByteArray readme = "new readme\n";
    const QByteArray town = "new town\n";
    const QByteArray fresh = "in a folder nobody made\n";
    ScriptedHttpServer server;
    QVERIFY(server.listen(e2ePort));
    server.setRoute("/e2e/patchlist.txt",
                    ScriptedHttpServer::response(
                        200, "README " + sha256Hex(readme) + "\ndata/maps/town.dat " +
                                 sha256Hex(town) + "\nfresh/new.dat " + sha256Hex(fresh) + '\n'));
    server.setRoute("/e2e/folders.txt", folders);
    server.setRoute("/e2e/README", ScriptedHttpServer::response(200, readme));
    server.setRoute("/e2e/data/maps/town.dat", ScriptedHttpServer::response(200, town));
    server.setRoute("/e2e/fresh/new.dat", ScriptedHttpServer::response(200, fresh));
    const QString installation =
        makeInstallation(QStringLiteral("no-folders-") +
                         QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));

    ConsoleCapture console;
    window = openWindowIn(installation, ListLimits::Short);
    const bool finished =
        QTest::qWaitFor([this] { return text("nameLabel") == QLatin1String("Finished!"); }, 30000);
    console.stop();
    QVERIFY2(finished, qPrintable(text("nameLabel")));
    QVERIFY(startEnabled());
    QVERIFY2(console.err().startsWith(failure), console.err().constData());
    QVERIFY2(console.err().contains("Problem opening save file 'fresh/new.dat'"),
             console.err().constData());
    QCOMPARE(readTestFile(installation + "/README"), readme);
    QCOMPARE(readTestFile(installation + "/data/maps/town.dat"), town);
    QVERIFY(!QFileInfo::exists(installation + "/fresh"));
    QVERIFY(!QFileInfo::exists(installation + "/patchlist.txt"));
    QVERIFY(!QFileInfo::exists(installation + "/folders.txt"));
}

// A second patcher in the same installation says so, fetches and touches
// nothing; the first one's lock ends with its window.
void tst_runfaults::secondWindowInTheSameInstallation()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen(e2ePort));
    server.setRoute("/e2e/patchlist.txt", ScriptedHttpServer::response(404, "none\n"));
    const QString installation = makeInstallation(QStringLiteral("two-windows"));

    window = openWindowIn(installation, ListLimits::Short);
    QVERIFY(QTest::qWaitFor([this] { return text("nameLabel").endsWith('.'); }, 30000));
    const int requests = server.requests().size();
    const QMap<QString, QByteArray> before = folderSnapshot(installation);

    ConsoleCapture console;
    MainWindow *second = openWindowIn(installation, ListLimits::Short);
    QVERIFY(waitUntilTheRunRests(second, [second] { return showsAnEnding(second); }));
    console.stop();
    const QString secondLabel = second->findChild<QLabel *>(QStringLiteral("nameLabel"))->text();
    const bool secondStart =
        second->findChild<QPushButton *>(QStringLiteral("startGame"))->isEnabled();
    delete second;
    QCOMPARE(secondLabel, QStringLiteral("Another patcher is running here."));
    QVERIFY(!secondStart);
    QCOMPARE(console.err(), "Failed: Another patcher (process " +
                                QByteArray::number(QCoreApplication::applicationPid()) +
                                ") is already running in this folder; it holds " +
                                QFile::encodeName(installation) + "/Corvan2 - Autopatcher.lock\n");
    QVERIFY(!console.out().contains("Downloading"));
    QCOMPARE(server.requests().size(), requests);
    QCOMPARE(folderSnapshot(installation), before);

    // Closed, the first window frees the installation.
    delete window;
    window = openWindowIn(installation, ListLimits::Short);
    QVERIFY(QTest::qWaitFor(
        [this] { return text("nameLabel") == QLatin1String("The server sent no patch list."); },
        30000));
}

void tst_runfaults::staleLockIsTakenOver_data()
{
    QTest::addColumn<QByteArray>("content"); // "PID" stands for pid, "HOST" for this host
    QTest::addColumn<QString>("pid");        // "dead", "live" (another program), else this process
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("takenOver");

    const QByteArray here = "PID\nCorvan2 - Autopatcher\nHOST\n";
    // Power lost while the lock was written: nothing, or blocks of zeros.
    QTest::newRow("empty, from a crash") << QByteArray() << "" << 3600 << true;
    QTest::newRow("zero bytes, from a crash") << QByteArray(40, '\0') << "" << 3600 << true;
    QTest::newRow("garbage") << QByteArray("\x93\x01garbage without a line\xff") << "" << 3600
                             << true;
    QTest::newRow("number only") << QByteArray("PID\n") << "self" << 3600 << true;
    // A folder restored from a backup or moved from another computer: even
    // a process id that is alive here means nothing there.
    QTest::newRow("another computer")
        << QByteArray("PID\nCorvan2 - Autopatcher\nother-pc.invalid\n") << "self" << 3600 << true;
    QTest::newRow("dead process here") << here << "dead" << 3600 << true;
    // A patcher that runs here keeps its lock, however old.
    QTest::newRow("live patcher here")
        << QByteArray("PID\nsleep\nHOST\n") << "live" << 3600 << false;
    // A patcher starting at this moment has created its lock but not yet
    // written it.
    QTest::newRow("empty, just created") << QByteArray() << "" << 0 << false;
}

// Lock files as a crash, a power cut or another computer leave them: a lock
// whose owner cannot be running is taken over and the run starts; a live
// patcher here keeps it, and its file stays as it was.
void tst_runfaults::staleLockIsTakenOver()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, pid);
    QFETCH(int, ageSeconds);
    QFETCH(bool, takenOver);

    ScriptedHttpServer server;
    QVERIFY(server.listen(e2ePort));
    server.setRoute("/e2e/patchlist.txt", ScriptedHttpServer::response(404, "none\n"));
    const QString installation = makeInstallation(
        QStringLiteral("lock-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));

    QProcess other;
    qint64 ownerPid = QCoreApplication::applicationPid();
    if (pid == QLatin1String("dead") || pid == QLatin1String("live")) {
        other.start(QStringLiteral("/bin/sleep"),
                    {pid == QLatin1String("dead") ? QStringLiteral("0") : QStringLiteral("60")});
        QVERIFY(other.waitForStarted());
        ownerPid = other.processId();
        if (pid == QLatin1String("dead"))
            QVERIFY(other.waitForFinished());
    }
    content.replace("PID", QByteArray::number(ownerPid));
    content.replace("HOST", QSysInfo::machineHostName().toUtf8());
    const QString lockPath = installation + QLatin1Char('/') + InstallationLock::fileName;
    QVERIFY(writeTestFile(lockPath, content));
    if (ageSeconds > 0) {
        QFile lockFile(lockPath);
        QVERIFY(lockFile.open(QIODevice::ReadWrite));
        QVERIFY(lockFile.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                     QFileDevice::FileModificationTime));
    }

    ConsoleCapture console;
    window = openWindowIn(installation, ListLimits::Short);
    const bool ended = QTest::qWaitFor([this] { return text("nameLabel").endsWith('.'); }, 30000);
    console.stop();
    const QByteArray lockAfter = readTestFile(lockPath);
    if (other.state() != QProcess::NotRunning) {
        other.kill();
        other.waitForFinished();
    }
    QVERIFY2(ended, qPrintable(text("nameLabel")));
    if (takenOver) {
        QCOMPARE(text("nameLabel"), QStringLiteral("The server sent no patch list."));
        QVERIFY2(
            lockAfter.startsWith(QByteArray::number(QCoreApplication::applicationPid()) + '\n'),
            lockAfter.constData());
        QVERIFY(!server.requests().isEmpty());
    } else {
        QCOMPARE(text("nameLabel"), QStringLiteral("Another patcher is running here."));
        QVERIFY2(console.err().startsWith("Failed: Another patcher"), console.err().constData());
        QCOMPARE(lockAfter, content);
        QVERIFY(server.requests().isEmpty());
    }
}

void tst_runfaults::unwritableFolderIsNotASecondPatcher_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QByteArray>("why"); // the end of the console line

    QTest::newRow("read-only folder") << "read-only" << QByteArray(": permission denied\n");
    // Each as it is, in the system's words.
    QTest::newRow("full disk") << "full" << QByteArray(": no space left on device\n");
    QTest::newRow("read-only file system")
        << "mounted read-only" << QByteArray(": read-only file system\n");
    // A crash's lock in a read-only folder cannot be taken over: still the
    // folder's fault.
    QTest::newRow("read-only folder, stale lock")
        << "read-only, stale lock"
        << QByteArray(", left by a patcher that is no longer running: the folder takes no "
                      "changes\n");
}

// A folder the patcher cannot write to is not a second patcher: the window
// says what is wrong, and the console why.
void tst_runfaults::unwritableFolderIsNotASecondPatcher()
{
    QFETCH(QString, cause);
    QFETCH(QByteArray, why);

    ScriptedHttpServer server;
    QVERIFY(server.listen(e2ePort));
    const QString installation = testRoot + QLatin1Char('/') + cause;
    const QByteArray folder = QFile::encodeName(installation);
    QVERIFY(QDir().mkpath(installation));
    const bool asRoot = ::geteuid() == 0;
    const bool mounted =
        cause == QLatin1String("full") || cause.startsWith(QLatin1String("mounted"));
    if (cause == QLatin1String("full")) {
        // A disk of its own, filled up to the last block.
        if (!asRoot || ::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("needs to mount a small tmpfs (root)");
        QFile filler(installation + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    } else if (mounted) {
        if (!asRoot || ::mount("tmpfs", folder.constData(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            QSKIP("needs to mount a read-only tmpfs (root)");
    } else {
        const QString lockPath = installation + QLatin1Char('/') + InstallationLock::fileName;
        if (cause.endsWith(QLatin1String("stale lock"))) {
            // Left empty by a power cut, long ago.
            QVERIFY(writeTestFile(lockPath, QByteArray()));
            QFile lockFile(lockPath);
            QVERIFY(lockFile.open(QIODevice::ReadWrite));
            QVERIFY(lockFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                         QFileDevice::FileModificationTime));
        }
        QVERIFY(::chmod(folder.constData(), 0555) == 0);
    }
    const auto restore = qScopeGuard([&] {
        if (mounted)
            ::umount2(folder.constData(), MNT_DETACH);
        else
            ::chmod(folder.constData(), 0755);
    });

    ConsoleCapture console;
    // Root writes anywhere: the folder is read-only to the patcher only with
    // another file-system user (this thread's alone).
    const bool otherUser = asRoot && cause.startsWith(QLatin1String("read-only"));
    if (otherUser) {
        // The other user must reach the folder to be refused in it.
        QVERIFY(::chmod(QFile::encodeName(testRoot).constData(), 0755) == 0);
        ::setfsuid(65534);
    }
    window = openWindowIn(installation, ListLimits::Short);
    const int patcherUser = otherUser ? ::setfsuid(0) : 0;
    // Nothing may follow the sentence.
    QVERIFY(waitUntilTheRunRests(window, [this] { return showsAnEnding(window); }));
    console.stop();
    if (otherUser)
        QCOMPARE(patcherUser, 65534);

    QCOMPARE(text("nameLabel"), QStringLiteral("Cannot write to the game folder."));
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    const bool stale = cause.endsWith(QLatin1String("stale lock"));
    QCOMPARE(console.err(), QByteArray("Failed: Cannot ") + (stale ? "remove " : "create ") +
                                folder + "/Corvan2 - Autopatcher.lock" + why);
    QVERIFY(server.requests().isEmpty());
    // Nothing added: no lock, no probe.
    QCOMPARE(QDir(installation).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             stale ? QStringList{QString::fromLatin1(InstallationLock::fileName)}
             : cause == QLatin1String("full") ? QStringList{QStringLiteral("filler")}
                                              : QStringList());
}

// Quitting with transfers in flight: exec() returns 0, the old files are
// intact, a small part is removed and a big part kept for the next run.
void tst_runfaults::quitWithTransfersInFlight()
{
    const QByteArray big = QByteArray(9 * 1024 * 1024, 'b');
    const QByteArray small = QByteArray(100000, 's');
    ScriptedHttpServer server;
    QVERIFY(server.listen(e2ePort));
    server.setRoute("/e2e/patchlist.txt",
                    ScriptedHttpServer::response(200, "data/big.pak " + sha256Hex(big) +
                                                          "\ndata/small.dat " + sha256Hex(small) +
                                                          '\n'));
    server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, "data\n"));
    server.setRoute(
        "/e2e/data/big.pak",
        {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 9437184", "ETag: \"big\""}) +
                    big.left(1000000)),
         Step::wait(600000)});
    server.setRoute(
        "/e2e/data/small.dat",
        {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100000"}) + small.left(30000)),
         Step::wait(600000)});
    const QString installation = makeInstallation(QStringLiteral("quit"));
    QVERIFY(writeTestFile(installation + "/data/big.pak", "old big\n"));
    QVERIFY(writeTestFile(installation + "/data/small.dat", "old small\n"));
    const QString bigPart = partPathIn(installation, "data/big.pak");
    const QString smallPart = partPathIn(installation, "data/small.dat");

    ConsoleCapture console;
    window = openWindowIn(installation, ListLimits::Short);
    const bool inFlight = QTest::qWaitFor(
        [&] {
            return QFileInfo(bigPart).size() == 1000000 && QFileInfo(smallPart).size() == 30000;
        },
        30000);
    QTimer::singleShot(0, window, [this] { QTest::mouseClick(child("lblexit"), Qt::LeftButton); });
    const int exitCode = QApplication::exec();
    console.stop();
    QVERIFY(inFlight);
    QCOMPARE(exitCode, 0);
    QCOMPARE(readTestFile(installation + "/data/big.pak"), QByteArray("old big\n"));
    QCOMPARE(readTestFile(installation + "/data/small.dat"), QByteArray("old small\n"));
    QVERIFY(!QFileInfo::exists(smallPart));
    QCOMPARE(QFileInfo(bigPart).size(), qint64(1000000));
    QVERIFY(!console.err().contains("Failed"));
}

void tst_runfaults::listedPathIsTheLocalPath_data()
{
    QTest::addColumn<QString>("listed");    // in patchlist.txt
    QTest::addColumn<QString>("local");     // where it lands; nginx serves it under this name
    QTest::addColumn<QString>("bystander"); // a file that a wrong reading would hit
    QTest::addColumn<QString>("shown");     // the URL's path on the console; empty: not checked

    QTest::newRow("#") << "a#1.dat"
                       << "a#1.dat"
                       << "a"
                       << "a%231.dat";
    QTest::newRow("?") << "q?x.dat"
                       << "q?x.dat"
                       << "q"
                       << "q%3Fx.dat";
    // A listed escape means its byte: %41 is A, and a file named "%41.dat"
    // is someone else's.
    QTest::newRow("%xx") << "%41.dat"
                         << "A.dat"
                         << "%41.dat" << QString();
    QTest::newRow("%25") << "%2541.dat"
                         << "%41.dat"
                         << "A.dat"
                         << "%2541.dat";
    QTest::newRow("lone %") << "50%.dat"
                            << "50%.dat" << QString() << "50%25.dat";
    QTest::newRow("blanks") << "Corvan2%20-%20Autopatcher.exe"
                            << "Corvan2 - Autopatcher.exe"
                            << "Corvan2%20-%20Autopatcher.exe"
                            << "Corvan2%20-%20Autopatcher.exe";
    QTest::newRow("path characters") << "x(1)+p.dat"
                                     << "x(1)+p.dat" << QString() << "x(1)+p.dat";
    const QString utf8 = QString::fromUtf8("\xc3\xa9t\xc3\xa9/\xe5\x9c\xb0\xe5\x9b\xbe.dat");
    QTest::newRow("UTF-8") << utf8 << utf8 << QString() << QString();
    QTest::newRow("unreserved only")
        << "data/Plain-name_1.~x"
        << "data/Plain-name_1.~x" << QString() << "data/Plain-name_1.~x";
}

// Worker and patch downloader against nginx: the file the list names is
// checked and saved under one local name, a file that a wrong reading would
// hit is not touched, and the next start finds nothing to fetch.
void tst_runfaults::listedPathIsTheLocalPath()
{
    QFETCH(QString, listed);
    QFETCH(QString, local);
    QFETCH(QString, bystander);
    QFETCH(QString, shown);

    NginxServer nginx;
    const QByteArray content = "the file listed as " + listed.toUtf8() + '\n';
    const QByteArray bystanderContent = "not this one\n";
    QVERIFY(nginx.writeFile(local, content));
    if (!bystander.isEmpty())
        QVERIFY(nginx.writeFile(bystander, "served " + bystanderContent));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    const QString installation = testRoot + "/names-" + QString::number(qHash(listed));
    QVERIFY(QDir().mkpath(installation));
    QDir::setCurrent(installation);
    if (!bystander.isEmpty())
        QVERIFY(writeTestFile(bystander, bystanderContent));
    const QString folder = QFileInfo(listed).path();
    QVERIFY(writeTestFile("patchlist.txt", listed.toUtf8() + ' ' + sha256Hex(content) + '\n'));
    QVERIFY(writeTestFile("folders.txt", folder == "." ? QByteArray() : folder.toUtf8() + '\n'));
    const ino_t bystanderInode = bystander.isEmpty() ? 0 : inodeOf(bystander);

    const QByteArray out = workerThenDownloader(nginx.baseUrl());
    QVERIFY2(out.contains("Succeeded.\n"), out.constData());
    if (!shown.isEmpty())
        QVERIFY2(
            out.startsWith("Downloading " + nginx.baseUrl().toUtf8() + shown.toUtf8() + "...\n"),
            out.constData());
    QCOMPARE(readTestFile(local), content);
    if (!bystander.isEmpty()) {
        QCOMPARE(readTestFile(bystander), bystanderContent);
        QCOMPARE(inodeOf(bystander), bystanderInode);
    }
    // The check looks where the download saved: nothing is fetched again.
    QCOMPARE(workerThenDownloader(nginx.baseUrl()), QByteArray());
}

QByteArray tst_runfaults::workerThenDownloader(const QString &base)
{
    firstThread worker(base, nullptr);
    QStringList needed;
    bool listed = false;
    connect(&worker, &firstThread::afterFirstThread, this, [&](const QStringList &list) {
        needed = list;
        listed = true;
    });
    worker.start();
    if (!QTest::qWaitFor([&] { return listed; }, 30000))
        return "the worker did not finish";
    worker.wait();
    if (needed.isEmpty())
        return QByteArray();
    DownloadManager downloader(base, nullptr);
    bool drained = false;
    connect(&downloader, &DownloadManager::activateStartButton, this, [&] { drained = true; });
    ConsoleCapture console(ConsoleCapture::Merged);
    downloader.append(needed);
    (void)QTest::qWaitFor([&] { return drained; }, 30000);
    console.stop();
    return console.out();
}

// Real links in a temporary installation, through the worker and the patch
// downloader: the sentinel folder outside stays byte for byte.
void tst_runfaults::linksInTheInstallation()
{
    NginxServer nginx;
    const QByteArray served = "new version\n";
    for (const char *path :
         {"file.bin", "linked/a.bin", "real/deeper/a.bin", "dangling.bin", "hard.bin", "plain.bin"})
        QVERIFY(nginx.writeFile(QString::fromLatin1(path), served));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    const QString root = testRoot + QStringLiteral("/links");
    QVERIFY(writeTestFile(root + "/outside/secret.dat", "outside, keep me\n"));
    QVERIFY(writeTestFile(root + "/outside/data/a.bin", "outside a.bin\n"));
    QVERIFY(QDir().mkpath(root + "/install/real"));
    const QMap<QString, QByteArray> sentinel = folderSnapshot(root + "/outside");
    QDir::setCurrent(root + "/install");
    QVERIFY(::symlink("../outside/secret.dat", "file.bin") == 0);
    QVERIFY(::symlink("../outside/data", "linked") == 0);
    QVERIFY(::symlink("../../outside/data", "real/deeper") == 0);
    QVERIFY(::symlink("../outside/created-through-link", "dangling.bin") == 0);
    QVERIFY(::link("../outside/secret.dat", "hard.bin") == 0);

    QByteArray list;
    for (const char *path :
         {"file.bin", "linked/a.bin", "real/deeper/a.bin", "dangling.bin", "hard.bin", "plain.bin"})
        list += QByteArray(path) + ' ' + sha256Hex(served) + '\n';
    QVERIFY(writeTestFile("patchlist.txt", list));
    QVERIFY(writeTestFile("folders.txt", "linked/new\nreal\n"));

    const QByteArray out = workerThenDownloader(nginx.baseUrl());
    QCOMPARE(out.count("Succeeded.\n"), 2); // hard.bin, plain.bin
    QCOMPARE(out.count("lies behind a link; links are never followed\n"), 4);
    QCOMPARE(readTestFile("hard.bin"), served);
    QCOMPARE(readTestFile("plain.bin"), served);
    QVERIFY(QFileInfo("file.bin").isSymLink());
    QVERIFY(!QFileInfo::exists(root + "/outside/created-through-link"));
    QVERIFY(!QFileInfo::exists(root + "/outside/data/new"));
    QCOMPARE(folderSnapshot(root + "/outside"), sentinel);
}

PATCHER_TEST_CLASS(tst_runfaults)
#include "tst_runfaults.moc"
