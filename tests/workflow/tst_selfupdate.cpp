// The patcher replaces its own executable first and hands the run to the new
// one: the real end-to-end build, run as a player's installation holds it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

#include "tests/support/childprocess.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

namespace {

// As the Windows build names it: the list must carry the blanks escaped.
const QString patcherName = QStringLiteral("Corvan2 - Autopatcher");
const int runTimeoutMs = 120000;
const char restartLine[] = "The patcher was updated; restarting it.";
const char stillDiffersLine[] = "The patcher's own file still differs";

QByteArray plainPatcher()
{
    return readTestFile(QStringLiteral(PATCHER_EXECUTABLE));
}

// Processes of the patcher at this path that an update started, by id.
QList<qint64> successorsOf(const QString &executable)
{
    QList<qint64> found;
    const QString target = QFileInfo(executable).canonicalFilePath();
    const QStringList ids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &id : ids) {
        bool number = false;
        const qint64 pid = id.toLongLong(&number);
        if (!number)
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(id));
        if (exe != target)
            continue;
        if (readTestFile(QStringLiteral("/proc/%1/cmdline").arg(id)).contains("--after-update"))
            found << pid;
    }
    return found;
}

QStringList commandLineOf(qint64 pid)
{
    QStringList arguments;
    const QByteArray text = readTestFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    for (const QByteArray &argument : text.split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments.mid(1);
}

} // namespace

class tst_selfupdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newPatcherRestartsOnceAndFinishesTheRun();
    void patcherThatNeverMatchesRestartsOnlyOnce();
    void patcherThatDoesNotStartIsRolledBack_data();
    void patcherThatDoesNotStartIsRolledBack();
    void patcherThatNeverTakesOverIsRolledBack();

private:
    // The installation: the game's files as given and the plain build of
    // the patcher under its Windows name.
    QString installationWith(const QString &name, const QMap<QString, QByteArray> &files);
    bool startPatcher(const QString &installation, const QStringList &arguments);
    // Waits until the patcher's successor has ended its run; its id, or 0.
    qint64 waitForTheSuccessorsRun(const QString &installation);
    // A served patcher that fails to take over, for why: the old one is put
    // back; startAgain starts the installation once more after.
    void expectRollBack(const QString &name, const QByteArray &served, const QString &why,
                        bool startAgain);
    QByteArray log() const { return readTestFile(logPath); }
    bool firstHasEnded()
    {
        return QTest::qWaitFor([this] { return first->state() == QProcess::NotRunning; }, 30000);
    }

    std::unique_ptr<ChildProcess> first;
    QList<qint64> successors;
    QString logPath;
};

void tst_selfupdate::init()
{
    successors.clear();
}

void tst_selfupdate::cleanup()
{
    for (qint64 pid : successors)
        ::kill(pid_t(pid), SIGTERM);
    if (first && first->state() != QProcess::NotRunning) {
        first->terminate();
        first->waitForFinished(10000);
    }
    first.reset();
}

QString tst_selfupdate::installationWith(const QString &name,
                                         const QMap<QString, QByteArray> &files)
{
    const QString root = QDir::current().absoluteFilePath(name);
    QDir().mkpath(root);
    for (auto file = files.begin(); file != files.end(); ++file)
        writeTestFile(root + QLatin1Char('/') + file.key(), file.value());
    const QString patcher = root + QLatin1Char('/') + patcherName;
    QFile::copy(QStringLiteral(PATCHER_EXECUTABLE), patcher);
    logPath = root + QStringLiteral("/../") + name + QStringLiteral(".log");
    return root;
}

bool tst_selfupdate::startPatcher(const QString &installation, const QStringList &arguments)
{
    first = std::make_unique<ChildProcess>();
    first->setWorkingDirectory(installation);
    // One file for both processes: the successor inherits the streams. Both
    // append, so that neither writes over the other's lines.
    QFile::remove(logPath);
    first->setStandardOutputFile(logPath, QIODevice::Append);
    first->setStandardErrorFile(logPath, QIODevice::Append);
    first->start(installation + QLatin1Char('/') + patcherName, arguments);
    return first->waitForStarted();
}

// The list files exist from the list download to the run's end; the
// successor's run is over once they are gone after its "Succeeded." lines.
qint64 tst_selfupdate::waitForTheSuccessorsRun(const QString &installation)
{
    const QString patcher = installation + QLatin1Char('/') + patcherName;
    (void)QTest::qWaitFor(
        [&] {
            successors = successorsOf(patcher);
            return !successors.isEmpty();
        },
        runTimeoutMs);
    if (successors.size() != 1)
        return 0;
    const qint64 successor = successors.first();
    const auto ended = [&] {
        return log().count("folders.txt") >= 2 &&
               !QFile::exists(installation + QStringLiteral("/patchlist.txt")) &&
               !QFile::exists(installation + QStringLiteral("/folders.txt"));
    };
    (void)QTest::qWaitFor([&] { return ended() || ::kill(pid_t(successor), 0) != 0; },
                          runTimeoutMs);
    return ended() ? successor : 0;
}

void tst_selfupdate::newPatcherRestartsOnceAndFinishesTheRun()
{
    NginxServer::Options options;
    options.port = e2ePort;
    NginxServer server(options);
    const QByteArray newPatcher = plainPatcher() + QByteArray("\nnext version\n");
    QVERIFY(server.writeFile(QStringLiteral("e2e/") + patcherName, newPatcher));
    QVERIFY(server.writeFile(QStringLiteral("e2e/data/a.bin"), QByteArray(70000, 'a')));
    QVERIFY(server.writeFile(QStringLiteral("e2e/README"), "new\n"));
    QFile::setPermissions(server.pathOf(QStringLiteral("e2e/") + patcherName),
                          QFile::permissions(QStringLiteral(PATCHER_EXECUTABLE)));
    QProcess kit;
    kit.start(QStringLiteral(PATCHKIT_PROGRAM), {QStringLiteral("make"), QStringLiteral("--quiet"),
                                                 server.pathOf(QStringLiteral("e2e"))});
    QVERIFY(kit.waitForFinished(60000));
    QCOMPARE(kit.exitCode(), 0);
    QVERIFY(readTestFile(server.pathOf(QStringLiteral("e2e/patchlist.txt")))
                .contains("Corvan2%20-%20Autopatcher "));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    const QString installation =
        installationWith(QStringLiteral("game"), {{QStringLiteral("README"), "old\n"}});
    const QStringList arguments{QStringLiteral("--full-check"), QStringLiteral("--keep-me")};
    QVERIFY(startPatcher(installation, arguments));
    const qint64 firstPid = first->processId();

    const qint64 successor = waitForTheSuccessorsRun(installation);
    QVERIFY2(successor != 0, log().constData());
    // The first process handed over and quit by itself.
    QVERIFY(firstHasEnded());
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);

    const QStringList successorArguments =
        arguments + QStringList{QStringLiteral("--after-update"), QString::number(firstPid)};
    QCOMPARE(commandLineOf(successor), successorArguments);
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(successor)),
             QFileInfo(installation).canonicalFilePath());
    QCOMPARE(readTestFile(installation + QLatin1Char('/') + patcherName), newPatcher);
    QVERIFY(QFileInfo(installation + QLatin1Char('/') + patcherName).isExecutable());
    QCOMPARE(readTestFile(installation + QStringLiteral("/data/a.bin")), QByteArray(70000, 'a'));
    QCOMPARE(readTestFile(installation + QStringLiteral("/README")), QByteArray("new\n"));
    QCOMPARE(log().count(restartLine), 1);
    QVERIFY(!log().contains(stillDiffersLine));
    QCOMPARE(successorsOf(installation + QLatin1Char('/') + patcherName).size(), 1);
    const QStringList leftovers =
        QDir(installation).entryList({QStringLiteral("*.old-*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));
}

// A server that hands out another patcher after every update: the successor
// says so, takes the file once more, and does not restart.
void tst_selfupdate::patcherThatNeverMatchesRestartsOnlyOnce()
{
    const QByteArray versionA = plainPatcher() + QByteArray("\nversion A\n");
    const QByteArray versionB = plainPatcher() + QByteArray("\nversion B\n");
    const auto listOf = [](const QByteArray &patcher) {
        return QByteArray("Corvan2%20-%20Autopatcher ") + sha256Hex(patcher) + '\n';
    };
    ScriptedHttpServer server;
    server.setRouteSequence("/e2e/patchlist.txt",
                            {ScriptedHttpServer::response(200, listOf(versionA)),
                             ScriptedHttpServer::response(200, listOf(versionB))});
    server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, QByteArray()));
    server.setRouteSequence(
        "/e2e/Corvan2%20-%20Autopatcher",
        {ScriptedHttpServer::response(200, versionA), ScriptedHttpServer::response(200, versionB)});
    QVERIFY(server.listen(e2ePort));

    const QString installation = installationWith(QStringLiteral("moving"), {});
    QVERIFY(startPatcher(installation, {}));
    const qint64 successor = waitForTheSuccessorsRun(installation);
    QVERIFY2(successor != 0, log().constData());
    QVERIFY(firstHasEnded());

    QCOMPARE(log().count(restartLine), 1);
    QCOMPARE(log().count(stillDiffersLine), 1);
    QCOMPARE(readTestFile(installation + QLatin1Char('/') + patcherName), versionB);
    // The successor runs on from the replaced file, and no process was
    // started from the new one.
    QCOMPARE(::kill(pid_t(successor), 0), 0);
    QVERIFY(successorsOf(installation + QLatin1Char('/') + patcherName).isEmpty());
}

void tst_selfupdate::patcherThatDoesNotStartIsRolledBack_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("startAgain"); // and see the installation start once more
    QTest::newRow("not a program") << QByteArray(4096, '\x7f') << "it could not be started" << true;
    // It starts, but ends without ever taking the installation over.
    QTest::newRow("a script that ends at once")
        << QByteArray("#!/bin/sh\nexit 0\n") << "it ended before taking over" << false;
}

// It runs on, but never takes the lock: the handover's whole wait, so a test
// of its own (label long).
void tst_selfupdate::patcherThatNeverTakesOverIsRolledBack()
{
    expectRollBack("a-script-that-never-takes-over", "#!/bin/sh\nexec sleep 45\n",
                   QStringLiteral("it did not take over within 30 s"), false);
}

// A served patcher that does not run must not take the installation with
// it: the old one is put back, says so, and finishes the run without
// fetching its own file again; the next start still runs.
void tst_selfupdate::patcherThatDoesNotStartIsRolledBack()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, why);
    QFETCH(bool, startAgain);
    expectRollBack(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'), served, why,
                   startAgain);
}

void tst_selfupdate::expectRollBack(const QString &name, const QByteArray &served,
                                    const QString &why, bool startAgain)
{
    const QByteArray game(70000, 'g');
    ScriptedHttpServer server;
    server.setRoute("/e2e/patchlist.txt",
                    ScriptedHttpServer::response(200, QByteArray("Corvan2%20-%20Autopatcher ") +
                                                          sha256Hex(served) + "\ndata/a.bin " +
                                                          sha256Hex(game) + '\n'));
    server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, "data\n"));
    server.setRoute("/e2e/Corvan2%20-%20Autopatcher", ScriptedHttpServer::response(200, served));
    server.setRoute("/e2e/data/a.bin", ScriptedHttpServer::response(200, game));
    QVERIFY(server.listen(e2ePort));

    const QString installation = installationWith(QStringLiteral("rollback-") + name, {});
    const QString patcher = installation + QLatin1Char('/') + patcherName;
    const QFile::Permissions permissions = QFile::permissions(patcher);
    QVERIFY(startPatcher(installation, {}));
    const auto ended = [&] {
        return log().contains("Succeeded.") &&
               !QFile::exists(installation + QStringLiteral("/patchlist.txt"));
    };
    QVERIFY2(QTest::qWaitFor(ended, runTimeoutMs), log().constData());
    // The run went on in the first process, which stays open as a player's.
    QCOMPARE(first->state(), QProcess::Running);

    QCOMPARE(readTestFile(patcher), plainPatcher());
    QCOMPARE(QFile::permissions(patcher), permissions);
    QCOMPARE(readTestFile(installation + QStringLiteral("/data/a.bin")), game);
    const QByteArray line = "Failed: the updated patcher did not start (" + why.toUtf8() +
                            "); the previous one is back in its place";
    QVERIFY2(log().count(line) == 1, log().constData());
    QVERIFY(!log().contains(restartLine));
    // Fetched once: not again in the file download.
    QCOMPARE(server.requests().count("/e2e/Corvan2%20-%20Autopatcher"), 1);
    const QStringList leftovers =
        QDir(installation).entryList({QStringLiteral("*.old-*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));

    // The installation still starts: the kept patcher runs a whole run of
    // its own once this one is closed.
    if (!startAgain)
        return;
    first->terminate();
    QVERIFY(first->waitForFinished(10000));
    QVERIFY(startPatcher(installation, {}));
    QVERIFY2(QTest::qWaitFor([&] { return log().count(line) == 1 && log().contains("Succeeded."); },
                             runTimeoutMs),
             log().constData());
}

PATCHER_TEST_CLASS(tst_selfupdate)
#include "tst_selfupdate.moc"
