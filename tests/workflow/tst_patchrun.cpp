// A whole patch run in process: the real window against nginx on loopback.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <climits>

#include "app/mainwindow.h"
#include "tests/support/consolecapture.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

// Drives the whole patcher from the opening of its window to the end of the run, with nginx
// serving a small sample game, and checks what the player sees, what is printed and what lies on
// disk. The fixture is shared by the class, while each test works on an installation of its own
// that it damages as needed. Opening the window starts the run, so the damage has to come first.
// Tests that append to the served list call generate() at their end, because the next test reads
// the same list. Relative paths mean the open installation.
class tst_patchrun : public PatchWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void upToDateInstallationFinishesAtOnce();
    void missingAndOutdatedFilesArrive();
    void failedFilesStillEnableStart_data();
    void failedFilesStillEnableStart();
    void staleListFilesAreRemovedFirst();
    void cleanupFailureStopsTheRun();
    void unsavableListStopsTheRun();
    void filePercentage_data();
    void filePercentage();
    void totalPercentageRounds();
    void configButtonDuringDownload();
    void quitWhileHashing_data();
    void quitWhileHashing();
    void closingMidRunRemovesTheLists_data();
    void closingMidRunRemovesTheLists();

private:
    bool waitForTheRunToEnd() const;

    PatchRunFixture *fixture = nullptr;
};

void tst_patchrun::initTestCase()
{
    keepTestRoot();
    // Slows the packs only. The 2 MiB file there then takes about two seconds, long enough to
    // click a button or close the window in the middle of its transfer.
    fixture = new PatchRunFixture(QStringLiteral("location /e2e/data/packs/ { limit_rate 1m; }"));
    QVERIFY2(fixture->start(), qPrintable(fixture->errorString()));
}

void tst_patchrun::cleanupTestCase()
{
    // The fixture pointer starts as null, so this also holds when initTestCase ended early.
    delete fixture;
}

void tst_patchrun::init()
{
    backToTestRoot();
}

void tst_patchrun::cleanup()
{
    endTestFunction();
}

// A run that stops with RETRY never shows the awaited text, so this waits out the full timeout and
// returns false. Use it only where the run is meant to check the game.
bool tst_patchrun::waitForTheRunToEnd() const
{
    // RETRY is enabled too: only "Finished!" ends a run that checked the game.
    return QTest::qWaitFor(
        [this] { return startEnabled() && text("nameLabel") == QLatin1String("Finished!"); },
        runTimeoutMs);
}

void tst_patchrun::upToDateInstallationFinishesAtOnce()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("current"));
    ConsoleCapture console(ConsoleCapture::Merged);
    window = openWindowIn(installation);
    // Every change of the activity label, event by event: each transfer and
    // the hashing take at least one event of their own.
    QStringList shown;
    QElapsedTimer clock;
    clock.start();
    // Written by hand instead of using qWaitFor because the label has to be looked at after each
    // batch of events. A wait that polls at intervals could miss a text shown only briefly.
    while (!startEnabled() && clock.elapsed() < runTimeoutMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Keeps changes only: the same text seen after several events is entered once, so the
        // joined string does not depend on how many events a phase takes.
        if (shown.isEmpty() || shown.last() != text("nameLabel"))
            shown << text("nameLabel");
    }
    console.stop();
    QVERIFY(startEnabled());
    QCOMPARE(shown.join(QLatin1Char('|')),
             QStringLiteral("patchlist.txt|folders.txt|Preparing...|Finished!"));

    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));
    QCOMPARE(text("progressLabel"), QStringLiteral("100%"));
    QCOMPARE(text("progressFileLabel"), QStringLiteral("100%"));
    for (const char *name : {"progressBar", "totalprogressBar"}) {
        // With nothing to fetch the bars are filled as 100 of 100. When files are fetched, the
        // total bar counts files instead, as the next test shows.
        QCOMPARE(child<QProgressBar>(name)->maximum(), 100);
        QCOMPARE(child<QProgressBar>(name)->value(), 100);
    }
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
    // Only the two lists travelled.
    QCOMPARE(console.out().count("Downloading "), 2);
    QCOMPARE(console.out().count("Succeeded.\n"), 2);
}

void tst_patchrun::missingAndOutdatedFilesArrive()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("older"));
    QDir(installation + QStringLiteral("/data/maps")).removeRecursively(); // nested folders too
    QFile::remove(installation + QStringLiteral("/notes/release1.2/readme"));
    // Here the file exists with wrong content, while the files removed above are missing. Both
    // kinds have to end up in the same download list.
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "old text\n"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/data/sound/theme.ogg"),
                          QByteArray(160 * 1024, 'x')));

    ConsoleCapture console(ConsoleCapture::Merged);
    window = openWindowIn(installation);
    QVERIFY(waitForTheRunToEnd());
    console.stop();

    // The first path is relative and so names the installed file; the second names the one on the
    // server. Going through the whole list also shows that files which were already right stayed
    // so.
    for (const QString &path : fixture->listedPaths())
        QVERIFY2(readTestFile(path) == readTestFile(fixture->served(path)), qPrintable(path));
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
    // Change this together with the damage done above. It feeds three checks: 2 lists + 6 files
    // make 8 successes, and the total bar must end at 6 of 6.
    const int fetched = 6; // three maps, the release notes, README, the theme
    QCOMPARE(console.out().count("Succeeded.\n"), 2 + fetched);
    QCOMPARE(child<QProgressBar>("totalprogressBar")->maximum(), fetched);
    QCOMPARE(child<QProgressBar>("totalprogressBar")->value(), fetched);
    QCOMPARE(text("progressLabel"), QStringLiteral("100%"));
    QCOMPARE(text("progressFileLabel"), QStringLiteral("100%"));
    // The rate belongs to a running transfer and must not stay on screen after the last one.
    QCOMPARE(text("speedLabel"), QString());
    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));
    QVERIFY(child<QPushButton>("startGame")
                ->styleSheet()
                .contains(QStringLiteral("btn_start_1_up.png")));
}

void tst_patchrun::failedFilesStillEnableStart_data()
{
    // Only the path goes into the list; whether the server has such a file is decided in the test,
    // by the word "altered" in the name.
    QTest::addColumn<QByteArray>("brokenPath");
    QTest::addColumn<QString>("expectedPercent");
    // Four files to fetch: README, the release notes, the theme and the broken one.
    QTest::newRow("not on the server") << QByteArray("data/missing.dat") << "75%";
    QTest::newRow("content differs from the list") << QByteArray("data/altered.dat") << "75%";
}

void tst_patchrun::failedFilesStillEnableStart()
{
    QFETCH(QByteArray, brokenPath);
    QFETCH(QString, expectedPercent);
    // The line has to be in the list before the installation is made and the window opened, as the
    // run works from the list it downloads.
    QVERIFY(fixture->appendListLine(
        brokenPath + " 00000000000000000000000000000000000000000000000000000000000000aa"));
    if (brokenPath.contains("altered"))
        QVERIFY(writeTestFile(fixture->served(QString::fromLatin1(brokenPath)),
                              "content the list does not describe"));

    // The row's name becomes part of the folder name with hyphens for spaces, for example
    // "broken-not-on-the-server", so the rows do not share an installation.
    const QString installation = fixture->upToDateInstallation(
        QStringLiteral("broken-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    // Read before the run, to compare with afterwards. In the row without such a file there is
    // nothing to read, and the comparison then asks that nothing was left behind.
    const QByteArray brokenBefore =
        readTestFile(installation + QLatin1Char('/') + QString::fromLatin1(brokenPath));
    QFile::remove(installation + QStringLiteral("/README"));
    QFile::remove(installation + QStringLiteral("/notes/release1.2/readme"));
    QFile::remove(installation + QStringLiteral("/data/sound/theme.ogg"));

    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    QVERIFY(waitForTheRunToEnd());
    console.stop();

    QCOMPARE(console.err().count("Failed: "), 1);
    // A failed transfer leaves what was there before, if anything.
    QCOMPARE(readTestFile(QString::fromLatin1(brokenPath)), brokenBefore);
    for (const char *path : {"README", "notes/release1.2/readme", "data/sound/theme.ogg"})
        QVERIFY2(QFile::exists(QString::fromLatin1(path)), path);
    // Three of four files arrive. The failed one counts towards the maximum but not the value, so
    // the total rests at 3 of 4, or 75%, although the run is finished.
    QCOMPARE(child<QProgressBar>("totalprogressBar")->maximum(), 4);
    QCOMPARE(child<QProgressBar>("totalprogressBar")->value(), 3);
    QCOMPARE(text("progressLabel"), expectedPercent);
    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));

    // Put the served list back for the other cases.
    QVERIFY(fixture->generate());
}

void tst_patchrun::staleListFilesAreRemovedFirst()
{
    // A server without a patch list: only the stale local lists could name a
    // file, and the run must stop rather than report a checked installation.
    const QString installation = QDir::current().absoluteFilePath(QStringLiteral("stale"));
    // README is named here and does not exist in this folder. If the old list were used, the run
    // would try to fetch it, which the checks below would notice.
    QVERIFY(writeTestFile(installation + QStringLiteral("/patchlist.txt"), "README 0000\n"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/folders.txt"), "stale\n"));
    // Taking the list away on the server makes the request fail with an HTTP error instead of a
    // lost connection, hence the sentence about a missing patch list.
    QFile::rename(fixture->served(QStringLiteral("patchlist.txt")),
                  fixture->served(QStringLiteral("patchlist.off")));

    window = openWindowIn(installation);
    // Gone before any event runs: the downloads would replace them anyway.
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
    // The result is kept instead of being checked at once: the served list has to get its name
    // back first, since a failing check returns from the test and would leave the server without a
    // list.
    const bool ended = QTest::qWaitFor(
        [this] { return text("nameLabel") == QLatin1String("The server sent no patch list."); },
        runTimeoutMs);
    QFile::rename(fixture->served(QStringLiteral("patchlist.off")),
                  fixture->served(QStringLiteral("patchlist.txt")));
    QVERIFY(ended);
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QVERIFY(!QFile::exists(QStringLiteral("README")));
    QVERIFY(!QDir(QStringLiteral("data")).exists()); // nothing was checked or made
    // The old folders.txt named a folder "stale"; had it been read, that folder would now exist
    // inside the installation.
    QVERIFY(!QDir(QStringLiteral("stale")).exists());
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
}

void tst_patchrun::cleanupFailureStopsTheRun()
{
    // A list file that cannot be removed: here a folder with content.
    const QString installation = QDir::current().absoluteFilePath(QStringLiteral("locked"));
    // Writing a file beneath patchlist.txt turns that name into a folder that is not empty, and
    // neither a file removal nor a plain folder removal succeeds on it. This needs no special
    // permissions.
    QVERIFY(writeTestFile(installation + QStringLiteral("/patchlist.txt/keep"), "x"));

    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    // The run stops before its first transfer: what it scheduled had to come
    // before the window came to rest.
    QVERIFY(waitUntilTheRunRests(window, [this] { return retryOfferProblem(window).isEmpty(); }));
    console.stop();

    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt"))); // nothing was fetched
    QVERIFY(!QDir(QStringLiteral("data")).exists());
    // The name of the blocking file has to appear both on the console and in the window, so that
    // the player knows what to clear away.
    QVERIFY(console.err().contains("patchlist.txt"));
    QVERIFY(text("nameLabel").contains(QStringLiteral("patchlist.txt")));
    QVERIFY(!console.out().contains("Downloading"));
}

void tst_patchrun::unsavableListStopsTheRun()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("locked-list"));
    ConsoleCapture console(ConsoleCapture::Separate);
    // The obstacle made below has to come after this. If it were there already, the first cleanup
    // would fail on it and the run would stop before any transfer, which is the case of
    // cleanupFailureStopsTheRun.
    window = openWindowIn(installation);
    // After the first cleanup: a folder where folders.txt belongs, so the
    // list cannot be saved and the installation cannot be checked.
    QVERIFY(QDir().mkpath(QStringLiteral("folders.txt/inner")));
    QVERIFY(waitUntilTheRunRests(window, [this] {
        return text("nameLabel") == QLatin1String("Cannot write to the game folder.");
    }));
    console.stop();

    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QCOMPARE(text("progressLabel"), QString()); // no worker ran
    // This list had arrived before the other one failed, so the stop has to remove it again.
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    // The folder in the way is left alone, content included: stopping must not clear more than the
    // run's own files.
    QVERIFY(QFileInfo(QStringLiteral("folders.txt/inner")).isDir());
    QVERIFY(console.err().contains("Problem opening save file 'folders.txt'"));
}

void tst_patchrun::filePercentage_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<double>("barFraction"); // -1: the bar shows busy (range 0 to 0)

    // 3221225472 bytes, above the 2147483647 that a 32-bit int can hold, so a size squeezed into
    // an int anywhere on the way would show up as a wrong percentage.
    const qint64 big = 3LL * 1024 * 1024 * 1024;
    // 99.9 percent must read 99%: rounding would show 100% while bytes are still to come.
    QTest::newRow("999 of 1000 truncates") << qint64(999) << qint64(1000) << "99%" << 0.999;
    QTest::newRow("complete") << qint64(1000) << qint64(1000) << "100%" << 1.0;
    // Nothing of nothing counts as complete in the label, while the bar has no range to fill and
    // shows busy. The code under test must not divide by this total.
    QTest::newRow("empty file") << qint64(0) << qint64(0) << "100%" << -1.0;
    QTest::newRow("half of 3 GiB") << big / 2 << big << "50%" << 0.5;
    QTest::newRow("all of 3 GiB") << big << big << "100%" << 1.0;
    // The total is the largest one that can be multiplied by 100 within a qint64, so a percentage
    // worked out with whole numbers still fits.
    QTest::newRow("largest size") << LLONG_MAX / 200 << LLONG_MAX / 100 << "50%" << 0.5;
    // Qt reports -1 when the server gave no size. No percentage can be formed, so the label is
    // empty and only the bar shows activity.
    QTest::newRow("size unknown") << qint64(5000) << qint64(-1) << "" << -1.0;
}

void tst_patchrun::filePercentage()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, percent);
    QFETCH(double, barFraction);

    // Its own run finishes quickly and is over before the next test starts.
    window = openWindowIn(fixture->upToDateInstallation(QStringLiteral("percentages")));
    const QString rate = QStringLiteral("1.5 MB/s");
    // The slot is called by name. Window and test share a thread, so the call is direct and the
    // labels can be read straight after it, before the window's own run handles another event and
    // overwrites them.
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressStatus", Q_ARG(qint64, received),
                                      Q_ARG(qint64, total), Q_ARG(QString, rate)));
    QCOMPARE(text("progressFileLabel"), percent);
    QCOMPARE(text("speedLabel"), rate);
    auto *bar = child<QProgressBar>("progressBar");
    // A range from 0 to 0 makes a QProgressBar show busy, and its value means nothing then. These
    // rows end here, after letting the run finish.
    if (barFraction < 0) {
        QCOMPARE(bar->maximum(), 0);
        QVERIFY(waitForTheRunToEnd());
        return;
    }
    QVERIFY(bar->maximum() > 0);
    QVERIFY(bar->value() >= 0 && bar->value() <= bar->maximum());
    // Demands a bar finer than whole percents. For 999 of 1000, a bar of 100 steps could show 0.99
    // at best, which is 0.009 off and too far.
    QVERIFY(qAbs(double(bar->value()) / bar->maximum() - barFraction) < 0.001);

    // An empty rate has to clear the label instead of leaving the earlier figure there.
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressStatus", Q_ARG(qint64, 100),
                                      Q_ARG(qint64, 100), Q_ARG(QString, QString())));
    QCOMPARE(text("speedLabel"), QString());
    QVERIFY(waitForTheRunToEnd());
}

void tst_patchrun::totalPercentageRounds()
{
    window = openWindowIn(fixture->upToDateInstallation(QStringLiteral("totals")));
    // Setting a new maximum also has to bring the label back to 0%, before any file is counted.
    QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgressMaximumValue", Q_ARG(int, 3)));
    QCOMPARE(text("progressLabel"), QStringLiteral("0%"));
    QCOMPARE(child<QProgressBar>("totalprogressBar")->maximum(), 3);
    // Two of three is 66.7 and reads 67%. The total is rounded, unlike the percentage of a single
    // file, which is cut off.
    const QStringList expected{"33%", "67%", "100%"};
    for (int k = 1; k <= 3; ++k) {
        QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgress", Q_ARG(int, k)));
        QCOMPARE(text("progressLabel"), expected.at(k - 1));
        QCOMPARE(child<QProgressBar>("totalprogressBar")->value(), k);
    }
    QVERIFY(waitForTheRunToEnd());
}

void tst_patchrun::configButtonDuringDownload()
{
    // The 2 MiB pack is served at 1 MiB/s: the click lands mid-transfer.
    const QString installation = fixture->upToDateInstallation(QStringLiteral("config"));
    // Removing the folder makes world.pak the file to fetch, and its slow transfer gives the time
    // for the click.
    QDir(installation + QStringLiteral("/data/packs")).removeRecursively();

    window = openWindowIn(installation);
    QVERIFY(QTest::qWaitFor(
        [this] { return text("nameLabel") == QStringLiteral("data/packs/world.pak"); },
        runTimeoutMs));
    QTest::mouseClick(child("startConfig"), Qt::LeftButton);
    // The stand-in writes the file after creating it: wait for its content.
    QVERIFY(QTest::qWaitFor(
        [] { return readTestFile(QStringLiteral("config-started.txt")).endsWith('\n'); }, 30000));
    // The file holds the folder the configuration program was started in. It must be the
    // installation, because the program would look for the game's settings there.
    QCOMPARE(readTestFile(QStringLiteral("config-started.txt")).trimmed(),
             QDir::current().absolutePath().toLocal8Bit());
    // Opening the configuration must not disturb the run: the window stays, START is still locked,
    // and the download below completes.
    QVERIFY(!startEnabled());
    QVERIFY(window->isVisible());
    QVERIFY(waitForTheRunToEnd());
    QCOMPARE(readTestFile(QStringLiteral("data/packs/world.pak")),
             readTestFile(fixture->served(QStringLiteral("data/packs/world.pak"))));
}

void tst_patchrun::quitWhileHashing_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("close label") << "close label";
    QTest::newRow("system close") << "system close";
    QTest::newRow("start button") << "start button";
}

void tst_patchrun::quitWhileHashing()
{
    QFETCH(QString, path);
    // A sparse local file far too large to hash before the test's timeout.
    const QString installation =
        fixture->upToDateInstallation(QStringLiteral("hashing-") + QString(path).replace(' ', '-'));
    QFile huge(installation + QStringLiteral("/data/huge.pak"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    // Sets the size without writing data. Even at 1 GiB per second, reading it would take more
    // than eight minutes, so the worker is certain to be busy when the window is told to close.
    QVERIFY(huge.resize(512LL * 1024 * 1024 * 1024));
    huge.close();
    // The file is hashed because the list names it. The digest is one it need not match, as the
    // run is not meant to get that far.
    QVERIFY(fixture->appendListLine(
        "data/huge.pak 00000000000000000000000000000000000000000000000000000000000000aa"));

    window = openWindowIn(installation);
    // Looked up anew at each poll, since the worker is created only after the lists have arrived
    // and the lookup gives null until then.
    QThread *worker = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            worker = window->findChild<QThread *>();
            return worker && worker->isRunning();
        },
        runTimeoutMs));
    QTest::qWait(200); // well into the huge file
    QCOMPARE(text("nameLabel"), QStringLiteral("Preparing..."));

    // Queued, so that it runs inside exec() below: a request to quit made before the event loop
    // starts is lost. The start slot is called by name because Qt ignores clicks on a disabled
    // button, and START is disabled while the run hashes.
    QTimer::singleShot(0, window, [this, path] {
        if (path == QLatin1String("close label"))
            QTest::mouseClick(child("lblexit"), Qt::LeftButton);
        else if (path == QLatin1String("system close"))
            window->close();
        else
            QMetaObject::invokeMethod(window, "on_startGame_clicked");
    });
    QCOMPARE(QApplication::exec(), 0);
    // The close label and the start slot have to stop the worker before the event loop ends. A
    // system close may leave it running, and then the window's destruction stops it. The pointer
    // is still good here because the window owns the thread and has not been deleted.
    QVERIFY(!worker->isRunning() || path == QLatin1String("system close"));
    delete window; // the system-close path stops the worker here
    window = nullptr;
    QVERIFY(fixture->generate());
}

void tst_patchrun::closingMidRunRemovesTheLists_data()
{
    QTest::addColumn<QString>("phase");
    QTest::newRow("while hashing") << "hashing";
    QTest::newRow("while downloading") << "downloading";
}

// The window closed half-way: the lists go with it, not at the next start.
void tst_patchrun::closingMidRunRemovesTheLists()
{
    QFETCH(QString, phase);
    const QString installation = fixture->upToDateInstallation(QStringLiteral("closed-") + phase);
    // Both phases are held open artificially: hashing by a file too big to finish, downloading by
    // the slow packs folder.
    if (phase == QLatin1String("hashing")) {
        QFile huge(installation + QStringLiteral("/data/huge.pak"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        QVERIFY(huge.resize(512LL * 1024 * 1024 * 1024));
        huge.close();
        QVERIFY(fixture->appendListLine(
            "data/huge.pak 00000000000000000000000000000000000000000000000000000000000000aa"));
    } else {
        // Served at 1 MiB/s: the download lasts a while.
        QVERIFY(QFile::remove(installation + QStringLiteral("/data/packs/world.pak")));
    }

    window = openWindowIn(installation);
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (phase == QLatin1String("hashing")) {
                auto *worker = window->findChild<QThread *>();
                return worker && worker->isRunning();
            }
            return child<QProgressBar>("progressBar")->value() > 0;
        },
        runTimeoutMs));
    // Both lists have to be present at this point, or finding them gone at the end would prove
    // nothing.
    QVERIFY(QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(QFile::exists(QStringLiteral("folders.txt")));

    // As main() does: the close label ends the event loop, then the window
    // is destroyed.
    QTimer::singleShot(0, window, [this] { QTest::mouseClick(child("lblexit"), Qt::LeftButton); });
    QCOMPARE(QApplication::exec(), 0);
    // The lists are looked for only after this, since the window's destructor may be what removes
    // them. The pointer is then cleared because the object is gone.
    delete window;
    window = nullptr;
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
    // Needed after the hashing row, which added a line for the huge file; in the other row it
    // merely renews an unchanged list.
    QVERIFY(fixture->generate());
}

PATCHER_TEST_CLASS(tst_patchrun)
#include "tst_patchrun.moc"
