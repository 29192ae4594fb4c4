// Whether a process still runs, and reading another process's /proc files,
// which fail at any moment when that process ends.
#include <QDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testregistry.h"
#include "workflow/processstate.h"
#include "workflow/procfile.h"

namespace {

// A child that waits to be killed; its id.
pid_t startSleepingChild()
{
    const pid_t child = ::fork();
    // The child must not leave this loop: returning would run the rest of the test program a
    // second time. pause() comes back after a handled signal, so it is called again until SIGKILL
    // ends the process.
    if (child == 0) {
        for (;;)
            ::pause();
    }
    return child;
}

// /proc/PID/stat's state letter, or 0.
char stateOf(pid_t pid)
{
    const std::optional<std::string> stat =
        ProcFile::read("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold ')' or spaces, so the last ')' counts. In "57 (a) b)
    // Z 1" it is at index 8, and the state is two further on, at 10.
    const std::string::size_type nameEnd = stat ? stat->rfind(')') : std::string::npos;
    // An unreadable or too short file gives 0, which equals no state letter, so a caller polling
    // for 'Z' just keeps waiting.
    return nameEnd != std::string::npos && nameEnd + 2 < stat->size() ? (*stat)[nameEnd + 2] : 0;
}

} // namespace

class tst_processstate : public QObject
{
    Q_OBJECT

private slots:
    void runningOrNot_data();
    void runningOrNot();
    void readsOfAProcessThatEndedFailQuietly_data();
    void readsOfAProcessThatEndedFailQuietly();
    void readsWholeFiles();
};

void tst_processstate::runningOrNot_data()
{
    QTest::addColumn<QString>("process");
    QTest::addColumn<bool>("running");
    QTest::newRow("this process") << "self" << true;
    QTest::newRow("a live child") << "child" << true;
    // Ended, but its parent has not reaped it: kill(pid, 0) still succeeds.
    QTest::newRow("an ended child not yet reaped") << "zombie" << false;
    QTest::newRow("an ended and reaped child") << "reaped" << false;
    QTest::newRow("no process id") << "0" << false;
    QTest::newRow("a negative id") << "-1" << false;
}

void tst_processstate::runningOrNot()
{
    QFETCH(QString, process);
    QFETCH(bool, running);

    pid_t child = 0;
    // Runs on early returns from a failed QVERIFY or QCOMPARE too. The test for a positive id
    // matters: kill() with 0 signals the whole process group, and with -1 every process it may
    // signal.
    const auto reap = qScopeGuard([&] {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    });
    // "0" and "-1" are used as parsed; the words parse to 0 and are replaced below.
    std::int64_t pid = process.toLongLong();
    if (process == QLatin1String("self")) {
        pid = ::getpid();
    } else if (process != QLatin1String("0") && process != QLatin1String("-1")) {
        child = startSleepingChild();
        QVERIFY(child > 0);
        pid = child;
        if (process == QLatin1String("zombie")) {
            QCOMPARE(::kill(child, SIGKILL), 0);
            // SIGKILL takes effect some time after kill() returns, so the row waits for the state
            // to show.
            QVERIFY(QTest::qWaitFor([&] { return stateOf(child) == 'Z'; }, 10000));
            QCOMPARE(::kill(child, 0), 0);
        } else if (process == QLatin1String("reaped")) {
            QCOMPARE(::kill(child, SIGKILL), 0);
            QCOMPARE(::waitpid(child, nullptr, 0), child);
            // The id is free for reuse once reaped, so the guard must not signal it; pid keeps the
            // old number for the check.
            child = 0;
        }
    }
    QCOMPARE(processIsRunning(pid), running);
}

void tst_processstate::readsOfAProcessThatEndedFailQuietly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("readFails"); // or it reads as empty
    QTest::newRow("cmdline") << "cmdline" << true;
    QTest::newRow("environ") << "environ" << false;
    QTest::newRow("stat") << "stat" << true;
}

// The file was opened while the process ran; it ends before the read.
void tst_processstate::readsOfAProcessThatEndedFailQuietly()
{
    QFETCH(QString, file);
    QFETCH(bool, readFails);
    const pid_t child = startSleepingChild();
    QVERIFY(child > 0);
    const std::string path = "/proc/" + std::to_string(child) + '/' + file.toStdString();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only now, so that a failed open does not leave the child behind.
    QVERIFY(descriptor >= 0);
    const std::optional<std::string> text = ProcFile::readFrom(descriptor);
    ::close(descriptor);
    if (readFails)
        QVERIFY(!text);
    else
        QCOMPARE(text, std::optional<std::string>(std::string()));
    // With the child reaped its /proc folder is gone, so here the open fails rather than the read.
    QVERIFY(!ProcFile::read(path));
}

void tst_processstate::readsWholeFiles()
{
    const std::optional<std::string> own = ProcFile::read("/proc/self/cmdline");
    QVERIFY(own);
    const std::vector<std::string> arguments = ProcFile::nulSeparated(*own);
    QVERIFY(!arguments.empty());
    // Only file names are compared, as the first argument may be a relative path.
    QCOMPARE(QFileInfo(QString::fromStdString(arguments.front())).fileName(),
             QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // Longer than one read.
    const QByteArray big(100000, 'x');
    QFile bigFile(QStringLiteral("big"));
    QVERIFY(bigFile.open(QIODevice::WriteOnly));
    QCOMPARE(bigFile.write(big), big.size());
    // Closing writes out what QFile still buffers, before the file is read by another route.
    bigFile.close();
    QCOMPARE(ProcFile::read("big"), std::optional<std::string>(big.toStdString()));
    // A folder opens but fails its first read.
    QVERIFY(QDir().mkpath(QStringLiteral("folder")));
    QVERIFY(!ProcFile::read("folder"));
    QVERIFY(!ProcFile::read("missing"));
    // The explicit length keeps the embedded NULs. Two in a row enclose an empty entry, while the
    // last one ends "b" without adding a fourth.
    QCOMPARE(ProcFile::nulSeparated(std::string("a\0\0b\0", 5)),
             (std::vector<std::string>{"a", "", "b"}));
}

PATCHER_TEST_CLASS(tst_processstate)
#include "tst_processstate.moc"
