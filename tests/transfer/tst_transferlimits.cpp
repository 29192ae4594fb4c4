#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "files/replacementfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

// Short enough that three tries fit in a few seconds.
constexpr int stallMs = 300;

DownloadQueue::Limits quick(DownloadQueue::Limits limits)
{
    limits.stallTimeoutMs = stallMs;
    limits.retryDelayMs = 10;
    return limits;
}

// The process's peak resident memory so far, in bytes.
qint64 peakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// A file of 256 MiB of zeros, gzip-compressed to about 256 KiB.
QByteArray gzipBomb()
{
    QProcess gzip;
    gzip.start(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("head -c 268435456 /dev/zero | gzip -9 -c")});
    gzip.waitForFinished(120000);
    return gzip.readAllStandardOutput();
}

// Kills the process if it is still running after the given time: a test
// that would block forever in open() fails instead of hanging.
class Watchdog
{
public:
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

} // namespace

// Servers that stall, flood or cheat, and installations with links and special
// files, through both downloaders: every transfer ends in bounded time and
// memory with a "Failed: ..." line, and the installation's old file stays as
// it was, byte for byte.
class tst_transferlimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { clearCurrentDirectory(); }

    void stalls_data();
    void stalls();
    void trickle_data();
    void trickle();
    void refusedAnswers_data();
    void refusedAnswers();
    void endlessHeaders_data();
    void endlessHeaders();
    void endlessListStopsAtTheCap();
    void oldFileSurvives_data();
    void oldFileSurvives();
    void cancelledMidBodyKeepsOldFile();
    void links_data();
    void links();
    void specialFileIsRefusedWithoutBlocking_data();
    void specialFileIsRefusedWithoutBlocking();

private:
    struct Outcome
    {
        bool ended = false;
        QByteArray out;
        QByteArray err;
        QStringList milestones;
    };
    // One downloader fetching urls until it reports its end (the list
    // downloader's finished(), the patch downloader's activateStartButton()).
    Outcome fetch(bool patch, const QStringList &urls, DownloadQueue::Limits limits,
                  int timeoutMs = 60000);
    // A route of its own for each row.
    QString route(const Script &script, const QString &name = QString());

    ScriptedHttpServer server;
    int routeNumber = 0;
};

void tst_transferlimits::initTestCase()
{
    QVERIFY(server.listen());
}

tst_transferlimits::Outcome tst_transferlimits::fetch(bool patch, const QStringList &urls,
                                                      DownloadQueue::Limits limits, int timeoutMs)
{
    Outcome outcome;
    SignalLog log;
    ConsoleCapture console;
    if (patch) {
        DownloadManager downloader(server.baseUrl(), nullptr);
        downloader.setLimits(limits);
        log.watch(&downloader);
        downloader.append(urls);
        outcome.ended = log.waitFor("start", 1, timeoutMs);
    } else {
        DownloadFile downloader;
        downloader.setLimits(limits);
        log.watch(&downloader);
        downloader.append(urls);
        outcome.ended = log.waitFor("finished", 1, timeoutMs);
    }
    console.stop();
    outcome.out = console.out();
    outcome.err = console.err();
    outcome.milestones = log.milestones();
    return outcome;
}

QString tst_transferlimits::route(const Script &script, const QString &name)
{
    const QString path = name.isEmpty() ? QStringLiteral("r%1.bin").arg(++routeNumber) : name;
    server.setRoute('/' + path.toUtf8(), script);
    return path;
}

void tst_transferlimits::stalls_data()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("failure");

    const QByteArray body = patternBytes(50000, 3);
    const QByteArray head = ScriptedHttpServer::head(200, {"Content-Length: 50000"});
    // Qt shows nothing of a header block until it ends: silence and a block
    // that never ends are told apart from a body that stops.
    const QByteArray noHeader = "The server sent no complete answer header within 0.3 s";
    const QVector<std::tuple<const char *, Script, QByteArray>> rows = {
        {"accepts, never answers", {Step::wait(600000)}, noHeader},
        {"stops within the headers", {Step::send(head.left(30)), Step::wait(600000)}, noHeader},
        {"stops mid-body",
         {Step::send(head + body.left(20000)), Step::wait(600000)},
         "The server sent nothing for 0.3 s"},
    };
    for (const auto &[rowName, script, failure] : rows)
        for (const bool patch : {false, true})
            QTest::addRow("%s, %s", rowName, patch ? "patch downloader" : "list downloader")
                << patch << script << failure;
}

// No byte for the stall time fails a try; the try is repeated twice, then the
// entry fails and the queue goes on. The older file stays.
void tst_transferlimits::stalls()
{
    QFETCH(bool, patch);
    QFETCH(Script, script);
    QFETCH(QByteArray, failure);

    const QString name = route(script);
    QVERIFY(writeTestFile(name, "older version\n"));
    QVERIFY(writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex("x") + '\n'));
    const QString url = server.baseUrl() + name;
    const Outcome outcome =
        fetch(patch, {url},
              quick(patch ? DownloadManager::defaultLimits() : DownloadFile::defaultLimits()));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.err, "Failed: " + failure + '\n');
    QCOMPARE(outcome.out, "Downloading " + url.toUtf8() + "...\n");
    QCOMPARE(server.requests().count('/' + name.toUtf8()), 3);
    QCOMPARE(readTestFile(name), QByteArray("older version\n"));
    QVERIFY(!QFileInfo::exists(partOf(name)));
    QCOMPARE(outcome.milestones.first(), "label(" + name + ")");
}

void tst_transferlimits::trickle_data()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<int>("chunk"); // bytes sent every 50 ms
    QTest::addColumn<int>("size");

    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        // 20 bytes/sec: each one a sign of life, far below the floor.
        QTest::addRow("a byte every 50 ms, %s", kind) << patch << 1 << 2000;
        // 40 KiB/s over a few windows: above it.
        QTest::addRow("2 KiB every 50 ms, %s", kind) << patch << 2048 << 60 * 2048;
    }
}

// A body that trickles in fails like a time-out once a window averages
// under the floor, and is tried again; a slow but steady one arrives.
void tst_transferlimits::trickle()
{
    QFETCH(bool, patch);
    QFETCH(int, chunk);
    QFETCH(int, size);

    const QByteArray body = patternBytes(size, 11);
    Script script{
        Step::send(ScriptedHttpServer::head(200, {"Content-Length: " + QByteArray::number(size)}))};
    for (int at = 0; at < size; at += chunk)
        script << Step::wait(50) << Step::send(body.mid(at, chunk));
    const QString name = route(script);
    QVERIFY(writeTestFile(name, "older version\n"));
    QVERIFY(writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex(body) + '\n'));
    DownloadQueue::Limits limits =
        quick(patch ? DownloadManager::defaultLimits() : DownloadFile::defaultLimits());
    limits.rateWindowMs = 1000;
    limits.minimumRate = 1024;
    const Outcome outcome = fetch(patch, {server.baseUrl() + name}, limits);
    QVERIFY(outcome.ended);
    QVERIFY(!QFileInfo::exists(partOf(name)));
    const int asked = int(server.requests().count('/' + name.toUtf8()));
    if (chunk >= 1024) {
        QCOMPARE(outcome.err, QByteArray());
        QVERIFY(readTestFile(name) == body);
        QCOMPARE(asked, 1);
        return;
    }
    const QRegularExpression failure(
        QStringLiteral("^Failed: The server sent \\d+ bytes in 1(\\.\\d+)? s, less than "
                       "1024 bytes/sec\n$"));
    QVERIFY2(failure.match(QString::fromUtf8(outcome.err)).hasMatch(), outcome.err.constData());
    QCOMPARE(asked, 3);
    QCOMPARE(readTestFile(name), QByteArray("older version\n"));
}

namespace {

const QByteArray filler = "X-Filler: " + QByteArray(1012, 'f') + "\r\n"; // 1 KiB a line

void refusedAnswerColumns()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("stallTimeoutMs");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("tries"); // at most
}

} // namespace

void tst_transferlimits::refusedAnswers_data()
{
    refusedAnswerColumns();
    const QByteArray bomb = gzipBomb();
    QVERIFY(bomb.size() > 1000 && bomb.size() < 4 * 1024 * 1024);

    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        // Qt 5 reads headers one byte per read() and says nothing until it
        // has them all: the stall clock runs meanwhile. 70 KiB take a fraction
        // of a second, then the cap refuses them.
        QTest::addRow("70 KiB of headers, %s", kind)
            << patch
            << Script{Step::send("HTTP/1.1 200 OK\r\n"), Step::repeat(filler, 70),
                      Step::send("Content-Length: 5\r\n\r\nhello")}
            << 20000 << "The server's answer headers exceed 64 KiB" << 1;
        QTest::addRow("gzip bomb, %s", kind)
            << patch
            << ScriptedHttpServer::response(200, bomb,
                                            {"Content-Encoding: gzip", "Content-Type: text/plain"})
            << 20000
            << "The server sent {name} compressed (gzip); only plain transfers are accepted" << 1;
    }
}

void tst_transferlimits::endlessHeaders_data()
{
    refusedAnswerColumns();
    for (const bool patch : {false, true}) {
        // 100 MiB would keep Qt's parser busy for minutes: the stall time-out
        // ends each try, and the run ends within the test's normal wait.
        // Qt's network thread, busy with the first try's headers, may send
        // the later tries only after the run has given up on them. Qt reads
        // them a byte at a time: a test of its own, beside the others.
        QTest::addRow("100 MiB of headers, %s", patch ? "patch downloader" : "list downloader")
            << patch
            << Script{Step::send("HTTP/1.1 200 OK\r\n"), Step::repeat(filler, 100 * 1024),
                      Step::send("Content-Length: 5\r\n\r\nhello")}
            << 1000 << "The server sent no complete answer header within 1 s" << 3;
    }
}

void tst_transferlimits::endlessHeaders()
{
    refusedAnswers();
}

// Answers that would cost minutes or gigabytes fail at once, and memory stays
// bounded: Qt never inflates (we ask for identity, and refuse anything else).
void tst_transferlimits::refusedAnswers()
{
    QFETCH(bool, patch);
    QFETCH(Script, script);
    QFETCH(int, stallTimeoutMs);
    QFETCH(QString, failure);
    QFETCH(int, tries);

    const QString name = route(script);
    QVERIFY(writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex("hello") + '\n'));
    DownloadQueue::Limits limits =
        quick(patch ? DownloadManager::defaultLimits() : DownloadFile::defaultLimits());
    limits.stallTimeoutMs = stallTimeoutMs;
    const qint64 peakBefore = peakMemory();
    const Outcome outcome = fetch(patch, {server.baseUrl() + name}, limits);
    QVERIFY(outcome.ended);
    const qint64 growth = peakMemory() - peakBefore;
    QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QString::number(growth)));

    QCOMPARE(outcome.err, "Failed: " + failure.replace("{name}", name).toUtf8() + '\n');
    const int asked = server.requests().count('/' + name.toUtf8());
    QVERIFY2(asked >= 1 && asked <= tries, qPrintable(QString::number(asked)));
    QVERIFY(!QFileInfo::exists(name));
    QVERIFY(!QFileInfo::exists(partOf(name)));
    // Every request asked for the bytes as they are.
    const QByteArray head = server.requestHeads().last();
    QCOMPARE(ScriptedHttpServer::headerValue(head, "Accept-Encoding"), QByteArray("identity"));
}

// An endless chunked list is cut off at the cap: the part on disk never
// grows past it, nothing is left, and memory stays bounded.
void tst_transferlimits::endlessListStopsAtTheCap()
{
    const QByteArray chunk = "4000\r\n" + patternBytes(0x4000, 9) + "\r\n";
    const QString name =
        route({Step::send(ScriptedHttpServer::head(200, {"Transfer-Encoding: chunked"})),
               Step::repeat(chunk)},
              QStringLiteral("patchlist.txt"));
    DownloadQueue::Limits limits = quick(DownloadFile::defaultLimits());
    limits.sizeCap = 4 * 1024 * 1024;

    const QString part = partOf(name);
    qint64 largestPart = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this,
            [&] { largestPart = qMax(largestPart, QFileInfo(part).size()); });
    watch.start(5);
    const qint64 peakBefore = peakMemory();
    const Outcome outcome = fetch(false, {server.baseUrl() + name}, limits);
    watch.stop();
    QVERIFY(outcome.ended);
    QVERIFY(peakMemory() - peakBefore < 64 * 1024 * 1024);
    QCOMPARE(outcome.err, QByteArray("Failed: patchlist.txt is larger than 4 MiB\n"));
    QVERIFY2(largestPart <= limits.sizeCap, qPrintable(QString::number(largestPart)));
    QCOMPARE(server.requests().count("/patchlist.txt"), 1); // too large is no passing fault
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList());
}

void tst_transferlimits::oldFileSurvives_data()
{
    QTest::addColumn<bool>("patch");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("failure");

    const QByteArray body = patternBytes(40000, 5);
    const QByteArray head = ScriptedHttpServer::head(200, {"Content-Length: 40000"});
    for (const bool patch : {false, true}) {
        const char *kind = patch ? "patch downloader" : "list downloader";
        QTest::addRow("404, %s", kind) << patch << ScriptedHttpServer::response(404, "gone\n")
                                       << "Error transferring {url} - server replied: Scripted";
        QTest::addRow("cut, %s", kind)
            << patch << Script{Step::send(head + body.left(9000)), Step::wait(50), Step::close()}
            << "Connection closed";
        QTest::addRow("reset, %s", kind)
            << patch << Script{Step::send(head + body.left(9000)), Step::wait(50), Step::reset()}
            << "Connection closed";
        QTest::addRow("time-out, %s", kind)
            << patch << Script{Step::send(head + body.left(9000)), Step::wait(600000)}
            << "The server sent nothing for 0.3 s";
    }
    QTest::addRow("digest mismatch, patch downloader")
        << true << ScriptedHttpServer::response(200, "not what the list says\n")
        << "{name} does not match its digest in patchlist.txt";
}

// A failed transfer leaves the previous file byte for byte, and no part.
void tst_transferlimits::oldFileSurvives()
{
    QFETCH(bool, patch);
    QFETCH(Script, script);
    QFETCH(QString, failure);

    const QString name = route(script);
    const QString url = server.baseUrl() + name;
    QVERIFY(writeTestFile(name, "the working older version\n"));
    QVERIFY(::chmod(QFile::encodeName(name).constData(), 0640) == 0);
    struct stat before;
    QVERIFY(::stat(QFile::encodeName(name).constData(), &before) == 0);
    QVERIFY(writeTestFile("patchlist.txt",
                          name.toUtf8() + ' ' + sha256Hex(patternBytes(40000, 5)) + '\n'));

    const Outcome outcome =
        fetch(patch, {url},
              quick(patch ? DownloadManager::defaultLimits() : DownloadFile::defaultLimits()));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.err,
             "Failed: " + failure.replace("{url}", url).replace("{name}", name).toUtf8() + '\n');
    QCOMPARE(readTestFile(name), QByteArray("the working older version\n"));
    struct stat after;
    QVERIFY(::stat(QFile::encodeName(name).constData(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino); // the same file, not a copy
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList({"patchlist.txt", name}));
}

// A downloader destroyed mid-body (the window closed) leaves the old file
// and no part of a small file under any name.
void tst_transferlimits::cancelledMidBodyKeepsOldFile()
{
    for (const bool patch : {false, true}) {
        clearCurrentDirectory();
        const QString name = route(
            {Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100000", "ETag: \"1\""}) +
                        QByteArray(5000, 'n')),
             Step::wait(600000)});
        QVERIFY(writeTestFile(name, "older\n"));
        QVERIFY(writeTestFile("patchlist.txt", name.toUtf8() + ' ' + sha256Hex("x") + '\n'));
        const QString part = partOf(name);
        ConsoleCapture console;
        QObject *downloader = nullptr;
        if (patch) {
            auto *manager = new DownloadManager(server.baseUrl(), nullptr);
            manager->append({server.baseUrl() + name});
            downloader = manager;
        } else {
            auto *file = new DownloadFile;
            file->append({server.baseUrl() + name});
            downloader = file;
        }
        const bool midBody = QTest::qWaitFor([&] { return QFileInfo(part).size() == 5000; }, 10000);
        delete downloader;
        QTest::qWait(50);
        console.stop();
        QVERIFY(midBody);
        QCOMPARE(readTestFile(name), QByteArray("older\n"));
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden),
                 QStringList({"patchlist.txt", name}));
        QCOMPARE(console.err(), QByteArray());
    }
}

void tst_transferlimits::links_data()
{
    QTest::addColumn<QString>("link");   // created in the installation
    QTest::addColumn<QString>("target"); // relative to the installation, or "hard:" + path
    QTest::addColumn<QString>("entry");  // the listed path fetched
    QTest::addColumn<QString>("failure");

    const QString behind = QStringLiteral("%1 lies behind a link; links are never followed");
    QTest::newRow("symlink to a file") << "a.bin"
                                       << "../outside/secret.dat"
                                       << "a.bin" << behind.arg("a.bin");
    QTest::newRow("symlink to a folder") << "data"
                                         << "../outside/data"
                                         << "data/a.bin" << behind.arg("data/a.bin");
    QTest::newRow("symlink deeper in the path")
        << "real/deeper"
        << "../../outside/data"
        << "real/deeper/a.bin" << behind.arg("real/deeper/a.bin");
    QTest::newRow("dangling symlink") << "new.bin"
                                      << "../outside/created-through-link"
                                      << "new.bin" << behind.arg("new.bin");
    QTest::newRow("hard link") << "a.bin"
                               << "hard:../outside/secret.dat"
                               << "a.bin" << QString();
}

// A temporary installation with links out of it; the folder outside must
// come through byte for byte, whatever the downloader did.
void tst_transferlimits::links()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, entry);
    QFETCH(QString, failure);

    QVERIFY(writeTestFile("outside/secret.dat", "outside, keep me\n"));
    QVERIFY(writeTestFile("outside/data/a.bin", "outside a.bin\n"));
    QVERIFY(QDir().mkpath("install/real"));
    const QMap<QString, QByteArray> sentinel = folderSnapshot("outside");
    const QString home = QDir::currentPath();
    QVERIFY(QDir::setCurrent("install"));
    const QByteArray linkPath = QFile::encodeName(link);
    if (target.startsWith("hard:"))
        QVERIFY(::link(QFile::encodeName(target.mid(5)).constData(), linkPath.constData()) == 0);
    else
        QVERIFY(::symlink(QFile::encodeName(target).constData(), linkPath.constData()) == 0);

    const QByteArray served = "the server's new version\n";
    server.setRoute("/" + entry.toUtf8(), ScriptedHttpServer::response(200, served));
    server.setRoute("/next.txt", ScriptedHttpServer::response(200, "next\n"));
    QVERIFY(writeTestFile("patchlist.txt", entry.toUtf8() + ' ' + sha256Hex(served) +
                                               "\nnext.txt " + sha256Hex("next\n") + '\n'));
    const int asked = server.requests().count("/" + entry.toUtf8());
    const Outcome outcome = fetch(true, {server.baseUrl() + entry, server.baseUrl() + "next.txt"},
                                  quick(DownloadManager::defaultLimits()));
    QDir::setCurrent(home);

    QVERIFY(outcome.ended);
    QCOMPARE(folderSnapshot("outside"), sentinel);
    QVERIFY(!QFileInfo::exists("outside/created-through-link"));
    QCOMPARE(readTestFile("install/next.txt"), QByteArray("next\n"));
    if (failure.isEmpty()) {
        QCOMPARE(outcome.err, QByteArray());
        QCOMPARE(readTestFile("install/" + entry), served);
        QVERIFY(!QFileInfo("install/" + entry).isSymLink());
    } else {
        QCOMPARE(outcome.err, "Failed: " + failure.toUtf8() + '\n');
        // Refused before any request; the link itself stays.
        QCOMPARE(server.requests().count("/" + entry.toUtf8()), asked);
        QVERIFY(QFileInfo("install/" + link).isSymLink());
        QCOMPARE(outcome.out,
                 "Downloading " + server.baseUrl().toUtf8() + "next.txt...\nSucceeded.\n");
    }
}

void tst_transferlimits::specialFileIsRefusedWithoutBlocking_data()
{
    QTest::addColumn<bool>("patch");
    QTest::newRow("list downloader") << false;
    QTest::newRow("patch downloader") << true;
}

// Opening a FIFO for writing blocks until a reader comes: the downloader must
// refuse it without opening it, and go on with the next entry.
void tst_transferlimits::specialFileIsRefusedWithoutBlocking()
{
    QFETCH(bool, patch);
    const Watchdog watchdog(60);
    QVERIFY(::mkfifo("pipe.bin", 0600) == 0);
    server.setRoute("/pipe.bin", ScriptedHttpServer::response(200, "into the pipe\n"));
    server.setRoute("/next.txt", ScriptedHttpServer::response(200, "next\n"));
    QVERIFY(writeTestFile("patchlist.txt", "pipe.bin " + sha256Hex("into the pipe\n") +
                                               "\nnext.txt " + sha256Hex("next\n") + '\n'));
    const Outcome outcome =
        fetch(patch, {server.baseUrl() + "pipe.bin", server.baseUrl() + "next.txt"},
              quick(patch ? DownloadManager::defaultLimits() : DownloadFile::defaultLimits()));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.err,
             QByteArray("Failed: pipe.bin is not a regular file: The file is no regular file\n"));
    QCOMPARE(outcome.out, "Downloading " + server.baseUrl().toUtf8() + "next.txt...\nSucceeded.\n");
    QVERIFY(QFileInfo("pipe.bin").exists() && !QFileInfo("pipe.bin").isFile());
    QCOMPARE(readTestFile("next.txt"), QByteArray("next\n"));
}

PATCHER_TEST_CLASS(tst_transferlimits)
#include "tst_transferlimits.moc"
