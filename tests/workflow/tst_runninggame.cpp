// A game started from the installation: found among the running processes
// however it was started, and a patch run stops before it replaces a file.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolecapture.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"
#include "workflow/runninggame.h"

namespace {

// The first argument of a running process, once it has exec'd into it.
QByteArray firstArgumentOf(qint64 pid)
{
    // The kernel separates the arguments in cmdline with NUL bytes, so "a\0b\0" yields "a". With
    // no argument to read, value(0) gives an empty array instead of failing on a missing index.
    return readTestFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0').value(0);
}

} // namespace

class tst_runninggame : public PatchWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void findsTheInstallationsGame_data();
    void findsTheInstallationsGame();
    void runningGameStopsTheRun();

private:
    // Starts program in folder under the first argument argv0 (bash's
    // exec -a), with WINEPREFIX set to prefix; waits until it runs as such.
    bool startProcess(const QString &folder, const QString &argv0, const QString &program,
                      const QStringList &arguments, const QString &prefix = QString());
    // /bin/sleep copied in as the installation's game client.
    bool placeStandInGame(const QString &installation);

    std::unique_ptr<ChildProcess> process;
    // Shared by the whole class, created in initTestCase and deleted in cleanupTestCase.
    PatchRunFixture *fixture = nullptr;
};

void tst_runninggame::initTestCase()
{
    keepTestRoot();
    fixture = new PatchRunFixture;
    QVERIFY2(fixture->start(), qPrintable(fixture->errorString()));
}

void tst_runninggame::cleanupTestCase()
{
    delete fixture;
}

void tst_runninggame::init()
{
    // findsTheInstallationsGame changes the current directory of the whole test process, so it is
    // put back before the next function or data row builds on it.
    backToTestRoot();
}

void tst_runninggame::cleanup()
{
    if (process) {
        process->kill();
        process->waitForFinished(10000);
        process.reset();
    }
    endTestFunction();
}

bool tst_runninggame::startProcess(const QString &folder, const QString &argv0,
                                   const QString &program, const QStringList &arguments,
                                   const QString &prefix)
{
    process = std::make_unique<ChildProcess>();
    process->setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in either case, so a WINEPREFIX from the tester's own environment cannot map drives into
    // the result.
    environment.insert(QStringLiteral("WINEPREFIX"),
                       prefix.isEmpty() ? testRoot + QStringLiteral("/no-prefix") : prefix);
    process->setProcessEnvironment(environment);
    // bash takes the word after the -c script as $0 and the rest as $@. With argv0
    // "D:\Corvan2.exe", program /bin/sleep and argument 600, sleep runs with "D:\Corvan2.exe" as
    // its first argument. exec replaces bash within the same process, so processId() stays valid
    // for the program.
    process->start(
        QStringLiteral("/bin/bash"),
        QStringList{QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" \"$@\""), argv0, program} +
            arguments);
    // This confirms bash alone. The exec happens a little later, hence the polling of the first
    // argument below; a search before it would still see bash.
    if (!process->waitForStarted())
        return false;
    const qint64 pid = process->processId();
    return QTest::qWaitFor([&] { return firstArgumentOf(pid) == argv0.toLocal8Bit(); }, 10000);
}

bool tst_runninggame::placeStandInGame(const QString &installation)
{
    const QString game = installation + QStringLiteral("/Corvan2.exe");
    // QFile::copy refuses to overwrite, and the data rows use the same two folders again. The
    // result is ignored because the first row has nothing to remove.
    QFile::remove(game);
    // A real copy, not a link, so that /proc names the installation's file as the process's
    // executable. The execute permission is set here and does not depend on what the copy carried
    // over.
    return QFile::copy(QStringLiteral("/bin/sleep"), game) &&
           QFile::setPermissions(game, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
}

void tst_runninggame::findsTheInstallationsGame_data()
{
    QTest::addColumn<QString>("argv0");   // INST stands for the installation's absolute path
    QTest::addColumn<QString>("program"); // run under argv0; "game" is the stand-in
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("folder"); // the process's working directory: "inst" or "other"
    QTest::addColumn<bool>("found");

    // Seconds for sleep: far longer than a row needs, as cleanup kills the process.
    const QStringList wait{QStringLiteral("600")};
    const QString sleep = QStringLiteral("/bin/sleep");
    // The first argument does not name the game and the working directory is elsewhere, so the
    // executable's path alone can give the match.
    QTest::newRow("its executable is the game")
        << QStringLiteral("game-client") << QStringLiteral("game") << wait
        << QStringLiteral("other") << true;
    // Under Wine the executable is the loader, the first argument the game.
    QTest::newRow("first argument, absolute")
        << QStringLiteral("INST/Corvan2.exe") << sleep << wait << QStringLiteral("other") << true;
    // This resolves against the working directory of the process, not against that of the
    // searcher.
    QTest::newRow("first argument, relative to its folder")
        << QStringLiteral("./Corvan2.exe") << sleep << wait << QStringLiteral("inst") << true;
    // Wine shows the root directory as Z:. The prefix built for the test holds a link for d:
    // alone, so this row has to be found without one for z:.
    QTest::newRow("first argument, a Wine path on Z:")
        << QStringLiteral("Z:INST\\Corvan2.exe") << sleep << wait << QStringLiteral("other")
        << true;
    // Found by way of the WINEPREFIX in the process's environment, whose dosdevices/d: leads to
    // the installation.
    QTest::newRow("first argument, a Wine path on a mapped drive")
        << QStringLiteral("D:\\Corvan2.exe") << sleep << wait << QStringLiteral("other") << true;
    // cat stands in here because sleep would reject a file name. Its "-" makes it read standard
    // input after the file, which keeps it running.
    QTest::newRow("wine loader, the game second")
        << QStringLiteral("/usr/bin/wine") << QStringLiteral("/bin/cat")
        << QStringList{QStringLiteral("Corvan2.exe"), QStringLiteral("-")} << QStringLiteral("inst")
        << true;
    // The same command as in the row above except for the first argument: a second argument counts
    // behind the wine loader, not behind any program.
    QTest::newRow("another program given the game's file")
        << QStringLiteral("viewer") << QStringLiteral("/bin/cat")
        << QStringList{QStringLiteral("Corvan2.exe"), QStringLiteral("-")} << QStringLiteral("inst")
        << false;
    // The other folder holds a Corvan2.exe too, so neither the name nor the file's existence may
    // be enough.
    QTest::newRow("the same name in another folder")
        << QStringLiteral("Corvan2.exe") << sleep << wait << QStringLiteral("other") << false;
    QTest::newRow("another installation's game")
        << QStringLiteral("game-client") << QStringLiteral("other game") << wait
        << QStringLiteral("other") << false;
}

void tst_runninggame::findsTheInstallationsGame()
{
    QFETCH(QString, argv0);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, folder);
    QFETCH(bool, found);

    const QString installation = testRoot + QStringLiteral("/find/inst");
    const QString other = testRoot + QStringLiteral("/find/other");
    QVERIFY(QDir().mkpath(installation));
    QVERIFY(QDir().mkpath(other));
    QVERIFY(placeStandInGame(installation));
    QVERIFY(placeStandInGame(other));
    // A Wine prefix whose D: is the installation.
    const QString prefix = testRoot + QStringLiteral("/find/prefix");
    QVERIFY(QDir().mkpath(prefix + QStringLiteral("/dosdevices")));
    // QFile::link fails if the name exists, as it does from the second row on. Removing a link
    // leaves the installation it points to alone.
    QFile::remove(prefix + QStringLiteral("/dosdevices/d:"));
    QVERIFY(QFile::link(installation, prefix + QStringLiteral("/dosdevices/d:")));

    // INST is replaced before the slashes are turned, so the path put in is turned as well: with a
    // root of /t, "Z:INST\Corvan2.exe" becomes "Z:\t\find\inst\Corvan2.exe".
    argv0.replace(QStringLiteral("INST"), installation);
    if (argv0.startsWith(QLatin1String("Z:")))
        argv0.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (program == QLatin1String("game"))
        program = installation + QStringLiteral("/Corvan2.exe");
    if (program == QLatin1String("other game"))
        program = other + QStringLiteral("/Corvan2.exe");
    QVERIFY(startProcess(folder == QLatin1String("inst") ? installation : other, argv0, program,
                         arguments, prefix));

    // find() takes no argument: the installation it searches for is the current directory.
    QDir::setCurrent(installation);
    const std::optional<RunningGame::Process> game = RunningGame::find();
    QCOMPARE(game.has_value(), found);
    if (found) {
        // The id is the one bash was started with, kept across the exec. The cast gives QCOMPARE
        // the same type on both sides.
        QCOMPARE(game->pid, std::int64_t(process->processId()));
        // Whichever way the process named the game, a Unix path of the installation's file is
        // expected at the end; "D:\Corvan2.exe" as given would not pass.
        QVERIFY2(QString::fromLocal8Bit(game->path.c_str())
                     .endsWith(installation + QStringLiteral("/Corvan2.exe")),
                 game->path.c_str());
    }
}

// The real window against nginx: the run stops with the sentence before any
// file is replaced, and once the game has ended the same installation is
// patched.
void tst_runninggame::runningGameStopsTheRun()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("playing"));
    // An outdated file and a missing folder give the run something to do, so that an unchanged
    // installation proves it stopped.
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    QDir(installation + QStringLiteral("/data/maps")).removeRecursively();
    QVERIFY(placeStandInGame(installation));
    QVERIFY(startProcess(installation, installation + QStringLiteral("/Corvan2.exe"),
                         installation + QStringLiteral("/Corvan2.exe"), {QStringLiteral("600")}));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);

    ConsoleCapture console(ConsoleCapture::Merged);
    window = openWindowIn(installation);
    const QString sentence = QStringLiteral("Close the game before patching.");
    // Nothing else may follow the sentence.
    QVERIFY2(waitUntilTheRunRests(window, [&] { return text("nameLabel") == sentence; }),
             qPrintable(text("nameLabel")));
    console.stop();
    QCOMPARE(text("nameLabel"), sentence);
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    const QByteArray line =
        "Failed: the game is running (process " + QByteArray::number(process->processId()) + ", " +
        QFile::encodeName(installation) + "/Corvan2.exe); close it before patching\n";
    QVERIFY2(console.out().contains(line), console.out().constData());
    // README is out of date, so a run that went on would have announced this download.
    QVERIFY2(!console.out().contains("Downloading " E2E_URL "README"), console.out().constData());
    delete window;
    window = nullptr;
    QCOMPARE(installationSnapshot(installation), before); // no list, part or file changed

    // The game ended: the next start patches.
    process->kill();
    // Waiting also reaps the child, which could otherwise still be listed among the processes when
    // the next window looks for the game.
    QVERIFY(process->waitForFinished(10000));
    process.reset();
    window = openWindowIn(installation);
    QVERIFY2(QTest::qWaitFor([&] { return text("nameLabel") == QLatin1String("Finished!"); },
                             runTimeoutMs),
             qPrintable(text("nameLabel")));
    delete window;
    window = nullptr;
    for (const QString &path : fixture->listedPaths())
        QVERIFY2(readTestFile(installation + QLatin1Char('/') + path) ==
                     readTestFile(fixture->served(path)),
                 qPrintable(path));
}

PATCHER_TEST_CLASS(tst_runninggame)
#include "tst_runninggame.moc"
