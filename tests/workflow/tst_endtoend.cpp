// The real executable, built for a loopback server, run in an installation
// folder on a virtual X display and clicked like a player would.
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include "files/replacementfile.h"
#include "tests/support/childprocess.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

// Runs the built patcher as a separate process on a private Xvfb display and operates it from
// outside with xdotool clicks. initTestCase brings up the file server and the display once, and
// the tests share both. A test prepares an installation folder, calls startPatcher, waits for a
// sign in the log or on disk, then finds the window with patcherWindow and closes it or starts the
// game through clickInWindow. Results are judged by log files, folder contents and the exit
// status. Tests that append to the fixture's list call generate before they finish.
class tst_endtoend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void patchesThenStartsTheGame();
    void closeLabelWhileHashing();
    void secondStartReadsLittleUnlessFullCheck();
    void secondPatcherTouchesNothing();
    void closedMidDownload();

private:
    // Standard output and error go to ../<logName>.out and .err.
    bool startPatcher(QProcess &patcher, const QString &installation,
                      const QStringList &arguments = QStringList(),
                      const QString &logName = QStringLiteral("patcher"));
    // True only if the run ended and the patcher is still open; false once it exits early or 120
    // seconds pass. It reads patcher.out, so it fits only a process started with the default log
    // name.
    bool waitForTheRunToEnd(QProcess &patcher, const QString &installation);
    // The window of one patcher process, or of any when pid is 0.
    QString patcherWindow(qint64 pid = 0);
    // x and y count from the window's top left corner. The result tells whether xdotool reported a
    // geometry, not whether the click had an effect.
    bool clickInWindow(const QString &windowId, int x, int y);
    // Blocks for up to 20 seconds and returns standard output alone, so a program that failed to
    // start looks like one that printed nothing.
    QByteArray run(const QString &program, const QStringList &arguments);

    // Owned here: made in initTestCase, deleted in cleanupTestCase.
    PatchRunFixture *fixture = nullptr;
    ChildProcess xvfb;
    // The ":number" name chosen in initTestCase. It must be set before run or startPatcher, which
    // hand it to their processes as DISPLAY.
    QString display;
};

QByteArray tst_endtoend::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces an inherited DISPLAY; otherwise xdotool would search and click on the developer's
    // own screen.
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(20000);
    return process.readAllStandardOutput();
}

void tst_endtoend::initTestCase()
{
    // Files below slow/ arrive at 512 KiB/s: a close lands mid-transfer.
    fixture = new PatchRunFixture(QStringLiteral("location /e2e/slow/ { limit_rate 512k; }"));
    QVERIFY2(fixture->start(), qPrintable(fixture->errorString()));
    // bounded(3000) yields 0 to 2999, so the display lies between :500 and :3499, away from the
    // low numbers desktops use and unlikely to meet a parallel test run.
    display = QStringLiteral(":%1").arg(500 + QRandomGenerator::global()->bounded(3000));
    xvfb.start(QStringLiteral("Xvfb"),
               {display, QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1100x640x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // Started means only that the process exists. The server accepts connections a little later,
    // which the polling below waits for.
    QVERIFY(xvfb.waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [this] {
            QProcess probe;
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("DISPLAY"), display);
            probe.setProcessEnvironment(environment);
            probe.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
            // A probe that cannot connect exits with an error and one that hangs is given up after
            // 5 seconds; both lead to another try until the 20 seconds are over.
            return probe.waitForFinished(5000) && probe.exitCode() == 0;
        },
        20000));
}

void tst_endtoend::cleanupTestCase()
{
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    delete fixture;
}

bool tst_endtoend::startPatcher(QProcess &patcher, const QString &installation,
                                const QStringList &arguments, const QString &logName)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    // A value inherited from a headless setup, such as offscreen, would leave no X window for
    // xdotool to find.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    patcher.setProcessEnvironment(environment);
    // The installation is handed over as the working directory alone; no argument names it.
    patcher.setWorkingDirectory(installation);
    // The logs lie beside the installation, because inside it they would show up in the folder
    // comparison of secondPatcherTouchesNothing. QProcess truncates them at each start, so a wait
    // never matches text from an earlier run.
    patcher.setStandardOutputFile(installation + QStringLiteral("/../") + logName +
                                  QStringLiteral(".out"));
    patcher.setStandardErrorFile(installation + QStringLiteral("/../") + logName +
                                 QStringLiteral(".err"));
    patcher.start(QStringLiteral(PATCHER_EXECUTABLE), arguments);
    // The window may not exist yet at this point; patcherWindow does that waiting.
    return patcher.waitForStarted();
}

// The list files exist from the list download to the run's end.
bool tst_endtoend::waitForTheRunToEnd(QProcess &patcher, const QString &installation)
{
    const QString out = installation + QStringLiteral("/../patcher.out");
    // Before the download neither list file exists, so their absence alone would pass for the end.
    // The log must also mention folders.txt, which shows that the run got as far as the lists.
    const auto ended = [&] {
        return readTestFile(out).contains("folders.txt") &&
               !QFile::exists(installation + QStringLiteral("/patchlist.txt")) &&
               !QFile::exists(installation + QStringLiteral("/folders.txt"));
    };
    // A patcher that died early would otherwise keep the test waiting.
    (void)QTest::qWaitFor([&] { return ended() || patcher.state() != QProcess::Running; }, 120000);
    // Asked again because the wait also stops at an exit or a timeout, and a patcher that quit
    // after its run must not count either.
    return ended() && patcher.state() == QProcess::Running;
}

QString tst_endtoend::patcherWindow(qint64 pid)
{
    // Only a window that is mapped takes a click.
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--all"),
                          QStringLiteral("--onlyvisible")};
    // With --all given above, xdotool wants pid and name to match together. Its default accepts
    // either one, and two patchers share the same title.
    if (pid != 0)
        arguments << QStringLiteral("--pid") << QString::number(pid);
    arguments << QStringLiteral("--name") << QStringLiteral("Corvan2 - Autopatcher");
    QString id;
    (void)QTest::qWaitFor(
        [&] {
            // xdotool prints one id per line and the first is taken. No match gives empty output,
            // which split turns into a single empty element, so first() stays valid and the wait
            // goes on.
            id = QString::fromLatin1(run(QStringLiteral("xdotool"), arguments).split('\n').first());
            return !id.isEmpty();
        },
        30000);
    // Empty when no window appeared within 30 seconds.
    return id;
}

bool tst_endtoend::clickInWindow(const QString &windowId, int x, int y)
{
    const QByteArray geometry =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), windowId});
    // With --shell the position comes as lines of the form X=100 and Y=40. A click at 903, 13 in
    // that window then goes to 1003, 53 on the screen.
    int left = 0;
    int top = 0;
    for (const QByteArray &line : geometry.split('\n')) {
        if (line.startsWith("X="))
            left = line.mid(2).toInt();
        if (line.startsWith("Y="))
            top = line.mid(2).toInt();
    }
    // Move and click share one xdotool call, so the pointer is in place before the button goes
    // down.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(left + x), QString::number(top + y),
         QStringLiteral("click"), QStringLiteral("1")});
    return !geometry.isEmpty();
}

void tst_endtoend::patchesThenStartsTheGame()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("game"));
    // Gives the run both kinds of work: files that are missing, and below a README whose content
    // differs.
    QDir(installation + QStringLiteral("/data")).removeRecursively();
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));

    QProcess patcher;
    QVERIFY(startPatcher(patcher, installation));
    QVERIFY(waitForTheRunToEnd(patcher, installation));
    // Compared with the served bytes, not with the list, so a wrong digest in the list could not
    // hide a wrong file.
    for (const QString &path : fixture->listedPaths())
        QVERIFY2(readTestFile(installation + QLatin1Char('/') + path) ==
                     readTestFile(fixture->served(path)),
                 qPrintable(path));

    const QString window = patcherWindow();
    QVERIFY(!window.isEmpty());
    QElapsedTimer sinceClick;
    // The point 815, 456 lies on START.
    QVERIFY(clickInWindow(window, 753 + 62, 439 + 17));
    // Started after xdotool returned, so the measured time is slightly shorter than the patcher's
    // own. The check for 4500 ms leaves half a second for that.
    sinceClick.start();
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The file can exist before its text does; the final newline shows that the line is
            // complete.
            return readTestFile(installation + QStringLiteral("/corvan2-started.txt"))
                .endsWith('\n');
        },
        20000));
    // The line must be the installation's absolute path, which ties the started game to this
    // folder.
    QCOMPARE(readTestFile(installation + QStringLiteral("/corvan2-started.txt")).trimmed(),
             QDir(installation).absolutePath().toLocal8Bit());
    QVERIFY(patcher.waitForFinished(30000));
    QVERIFY2(sinceClick.elapsed() >= 4500, "the patcher quits five seconds after the click");
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(patcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(patcher.exitCode(), 0);
}

// Gives the worker a 512 GiB file to hash and clicks the close label meanwhile. The patcher must
// be gone within 60 seconds, far less than reading the file takes, so the close has to interrupt
// the hashing instead of waiting for it.
void tst_endtoend::closeLabelWhileHashing()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("hashing"));
    QFile huge(installation + QStringLiteral("/data/huge.pak"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize(512LL * 1024 * 1024 * 1024)); // sparse; hashing would take minutes
    huge.close();
    // Without a list entry the file would not be hashed. The digest need not match, as the hash is
    // not meant to finish.
    QVERIFY(fixture->appendListLine(
        "data/huge.pak 00000000000000000000000000000000000000000000000000000000000000aa"));

    QProcess patcher;
    QVERIFY(startPatcher(patcher, installation));
    // Both lists arrived: the worker hashes now.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return readTestFile(installation + QStringLiteral("/../patcher.out"))
                           .count("Succeeded.") >= 2 ||
                   patcher.state() != QProcess::Running;
        },
        60000));
    // The wait also ends when the process dies, so this separates the two outcomes before a window
    // is looked for.
    QCOMPARE(patcher.state(), QProcess::Running);
    const QString window = patcherWindow();
    QVERIFY(!window.isEmpty());
    // The point 903, 13 lies on the close label; the other closing clicks use it too.
    QVERIFY(clickInWindow(window, 895 + 8, 5 + 8));
    QVERIFY(patcher.waitForFinished(60000));
    QCOMPARE(patcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(patcher.exitCode(), 0);
    // The added line changed the list that the other tests share.
    QVERIFY(fixture->generate());
}

// The digest cache spares the second start the reading; --full-check, among
// Qt's own options, reaches the worker and reads everything again. Measured
// by the bytes the patcher process read (/proc/PID/io).
void tst_endtoend::secondStartReadsLittleUnlessFullCheck()
{
    // 64 MiB, or 67108864 bytes: large enough to stand out from what a starting process reads
    // anyway.
    const qint64 size = qint64(64) << 20;
    const QString installation = fixture->upToDateInstallation(QStringLiteral("cached"));
    {
        QFile big(installation + QStringLiteral("/data/zeros.pak"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(size)); // sparse, reads as zeros
    }
    QCryptographicHash zeros(QCryptographicHash::Sha256);
    const QByteArray block(1 << 20, '\0');
    // Sixty-four blocks of 1 MiB give the digest of the sparse file without reading it. With a
    // correct digest in the list nothing needs fetching, so hashing is the only large read.
    for (qint64 done = 0; done < size; done += block.size())
        zeros.addData(block);
    QVERIFY(fixture->appendListLine("data/zeros.pak " + zeros.result().toHex()));

    // Measures one complete start, or gives -1 when the run did not end or the counter could not
    // be read. On the early return the QProcess destructor kills a patcher that is still running.
    const auto bytesReadByARun = [&](const QStringList &arguments) -> qint64 {
        QProcess patcher;
        if (!startPatcher(patcher, installation, arguments) ||
            !waitForTheRunToEnd(patcher, installation))
            return -1;
        // Has to be read while the patcher is alive, since its /proc entry goes away with the
        // process.
        QFile io(QStringLiteral("/proc/%1/io").arg(patcher.processId()));
        qint64 read = -1;
        if (io.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : io.readAll().split('\n')) {
                // rchar counts the bytes returned by read calls even if they came from the page
                // cache. A counter of disk traffic would miss a file that is already in memory.
                if (line.startsWith("rchar:"))
                    read = line.mid(6).trimmed().toLongLong();
            }
        }
        // The patcher stays open after its run and holds the folder's lock, so it must be gone
        // before the next start.
        patcher.terminate();
        patcher.waitForFinished(30000);
        return read;
    };
    const qint64 first = bytesReadByARun({});
    if (first < 0)
        QSKIP("needs /proc/PID/io to see what the patcher read");
    const qint64 second = bytesReadByARun({});
    const qint64 full = bytesReadByARun(
        {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--full-check")});
    // Placed before the checks, so that a failed one does not leave the extra line in the shared
    // list.
    QVERIFY(fixture->generate());
    QVERIFY2(first >= size, qPrintable(QString::number(first)));
    // The limit is 16 MiB, which leaves room for libraries and small files. The test for 0 is
    // needed because a failed run's -1 would pass the upper limit.
    QVERIFY2(second >= 0 && second < size / 4, qPrintable(QString::number(second)));
    QVERIFY2(full >= size, qPrintable(QString::number(full)));
}

// Two real patcher processes in one installation: the second says so on
// stderr, fetches and changes nothing, and quits when closed.
void tst_endtoend::secondPatcherTouchesNothing()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("two"));
    QProcess first;
    QVERIFY(startPatcher(first, installation));
    QVERIFY(waitForTheRunToEnd(first, installation));
    // Taken once the first run is over, when that process no longer changes files. Any later
    // difference comes from the second one.
    const QMap<QString, QByteArray> before = folderSnapshot(installation);
    QVERIFY(before.contains(installation + QStringLiteral("/Corvan2 - Autopatcher.lock")));

    QProcess second;
    // A log name of its own keeps the second start from truncating the first patcher's log.
    QVERIFY(startPatcher(second, installation, {}, QStringLiteral("second")));
    const QString secondErr = installation + QStringLiteral("/../second.err");
    QVERIFY(QTest::qWaitFor([&] { return readTestFile(secondErr).contains("Failed: "); }, 30000));
    // The pid is needed here because the first patcher's window is open under the same title.
    const QString window = patcherWindow(second.processId());
    QVERIFY(!window.isEmpty());
    QTest::qWait(300); // a run that had started would have asked for the lists by now
    QVERIFY(clickInWindow(window, 895 + 8, 5 + 8));
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    // Qt's own warnings may come first.
    QByteArray failedLines;
    for (const QByteArray &line : readTestFile(secondErr).split('\n'))
        if (line.startsWith("Failed: "))
            failedLines += line + '\n';
    // Collecting the lines first makes this check their number as well: one failure line, with the
    // first patcher's process id and the lock file's path.
    QCOMPARE(failedLines, "Failed: Another patcher (process " +
                              QByteArray::number(first.processId()) +
                              ") is already running in this folder; it holds " +
                              QFile::encodeName(installation) + "/Corvan2 - Autopatcher.lock\n");
    // A run logs its list downloads to standard output, so an empty file shows that none began.
    QCOMPARE(readTestFile(installation + QStringLiteral("/../second.out")), QByteArray());
    // The snapshot includes the lock file, so the second patcher must not have removed or
    // rewritten the first one's.
    QCOMPARE(folderSnapshot(installation), before);

    QVERIFY(clickInWindow(patcherWindow(first.processId()), 895 + 8, 5 + 8));
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitCode(), 0);
}

// Closed with transfers in flight, the real patcher exits with 0; the old
// files stay, the part of a small file goes, a big file's part stays for the
// next run.
void tst_endtoend::closedMidDownload()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("closed"));
    // At 512 KiB/s over one connection the 10 MiB take about 20 seconds and the 2 MiB below about
    // 4, enough time for a click during both transfers.
    QVERIFY(writeTestFile(fixture->served(QStringLiteral("slow/big.pak")),
                          QByteArray(10 * 1024 * 1024, 'B')));
    QVERIFY(writeTestFile(fixture->served(QStringLiteral("slow/small.dat")),
                          QByteArray(2 * 1024 * 1024, 'S')));
    for (const char *path : {"slow/big.pak", "slow/small.dat"})
        QVERIFY(fixture->appendListLine(
            QByteArray(path) + ' ' +
            sha256Hex(readTestFile(fixture->served(QString::fromLatin1(path))))));
    // Old content that differs from the served files makes both due for replacement, and it is
    // what must still be there after the close.
    QVERIFY(writeTestFile(installation + QStringLiteral("/slow/big.pak"), "old big\n"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/slow/small.dat"), "old small\n"));
    const QString bigPart = partPathIn(installation, "slow/big.pak");
    const QString smallPart = partPathIn(installation, "slow/small.dat");

    QProcess patcher;
    QVERIFY(startPatcher(patcher, installation));
    const bool inFlight = QTest::qWaitFor(
        [&] {
            // QFileInfo gives size 0 for a missing file, so this holds only once both transfers
            // have written something.
            return (QFileInfo(bigPart).size() > 0 && QFileInfo(smallPart).size() > 0) ||
                   patcher.state() != QProcess::Running;
        },
        60000);
    const QString window = patcherWindow(patcher.processId());
    QVERIFY(inFlight);
    QVERIFY(clickInWindow(window, 895 + 8, 5 + 8));
    QVERIFY(patcher.waitForFinished(30000));
    QCOMPARE(patcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(patcher.exitCode(), 0);

    QCOMPARE(readTestFile(installation + QStringLiteral("/slow/big.pak")), QByteArray("old big\n"));
    QCOMPARE(readTestFile(installation + QStringLiteral("/slow/small.dat")),
             QByteArray("old small\n"));
    QVERIFY(!QFileInfo::exists(smallPart));
    QVERIFY(QFileInfo(bigPart).size() > 0);
    // The note belonging to the kept part must stay as well.
    QVERIFY(QFileInfo::exists(
        installation + '/' + QString::fromStdString(ReplacementFile::notePathFor("slow/big.pak"))));
    // Closing during a transfer is not to be reported as a failure.
    QVERIFY(!readTestFile(installation + QStringLiteral("/../patcher.err")).contains("Failed"));
    QVERIFY(fixture->generate());
}

// The class has Q_OBJECT inside a .cpp file, so the moc output must be included below or its meta
// object would be missing at link time.
PATCHER_TEST_CLASS(tst_endtoend)
#include "tst_endtoend.moc"
