// The real executable patching a big pack of an installation from a set
// published by the real operator kit, nginx counting what it sends.
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

namespace {

const QString packPath = QStringLiteral("data/packs/big.pak");
// A multiple of four, as noise() needs; every row's old pack has this size.
constexpr int packSize = 12 * 1024 * 1024;

// Pseudo-random bytes that are the same on every run for a given seed. size must be a multiple of
// four: the generator fills whole 32-bit words, and a remainder would stay uninitialized.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

struct Served
{
    int requests = 0;
    int ranged = 0;
    qint64 bytes = 0;
};

// nginx's combined format: "GET /path HTTP/1.1" STATUS BYTES ...
Served servedFromLog(const QByteArray &log, const QByteArray &path)
{
    Served served;
    for (const QByteArray &line : log.split('\n')) {
        const int request = line.indexOf("\"GET ");
        // Comparing one character more than the path, the space before "HTTP/1.1", keeps out
        // longer paths that merely begin with it.
        if (request < 0 || line.mid(request + 5, path.size() + 1) != path + ' ')
            continue;
        // Starts two characters past the closing quote of the request: from `HTTP/1.1" 206 65536
        // "-"` it gives after[0] = "206" and after[1] = "65536".
        const QList<QByteArray> after = line.mid(line.indexOf('"', request + 1) + 2).split(' ');
        if (after.size() < 2)
            continue;
        served.requests += 1;
        // 206 is Partial Content, the answer to a range request; a whole file comes with 200.
        served.ranged += after[0] == "206" ? 1 : 0;
        served.bytes += after[1].toLongLong();
    }
    return served;
}

} // namespace

class tst_deltapatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void patchesThePack_data();
    void patchesThePack();

private:
    bool publish();
    bool runPatcher(const QString &installation);

    PatchRunFixture *fixture = nullptr;
    QString accessLog;
};

void tst_deltapatch::initTestCase()
{
    accessLog = QDir::current().absoluteFilePath(QStringLiteral("access.log"));
    fixture = new PatchRunFixture(QStringLiteral("access_log %1;").arg(accessLog));
    QVERIFY2(fixture->start(), qPrintable(fixture->errorString()));
}

void tst_deltapatch::cleanupTestCase()
{
    delete fixture;
}

// Runs on the served folder as it is now, so the new pack must be in place first. False when the
// kit does not start, takes over a minute, crashes or exits with an error.
bool tst_deltapatch::publish()
{
    QProcess kit;
    kit.start(QStringLiteral(PATCHKIT_PROGRAM),
              {QStringLiteral("make"), QStringLiteral("--quiet"),
               QStringLiteral("--chunk-min-size=1M"), fixture->gameRoot()});
    return kit.waitForFinished(60000) && kit.exitStatus() == QProcess::NormalExit &&
           kit.exitCode() == 0;
}

// Offscreen: the run needs no click; the window waits for the start button
// once it is done, so the process is ended here.
bool tst_deltapatch::runPatcher(const QString &installation)
{
    QProcess patcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    patcher.setProcessEnvironment(environment);
    patcher.setWorkingDirectory(installation);
    // The rows' installations are siblings and share these two files; QProcess truncates them at
    // each start, so no row reads the output of the one before.
    patcher.setStandardOutputFile(installation + QStringLiteral("/../patcher.out"));
    patcher.setStandardErrorFile(installation + QStringLiteral("/../patcher.err"));
    patcher.start(QStringLiteral(PATCHER_EXECUTABLE), QStringList());
    if (!patcher.waitForStarted())
        return false;
    // The missing lists prove nothing alone, since a fresh installation has none either; the
    // output must also have named folders.txt.
    const auto ended = [&] {
        return readTestFile(installation + QStringLiteral("/../patcher.out"))
                   .contains("folders.txt") &&
               !QFile::exists(installation + QStringLiteral("/patchlist.txt")) &&
               !QFile::exists(installation + QStringLiteral("/folders.txt"));
    };
    (void)QTest::qWaitFor([&] { return ended() || patcher.state() != QProcess::Running; }, 120000);
    // Judged afresh after the wait, which also stops when the patcher exits: a run counts only if
    // its window is still open.
    const bool done = ended() && patcher.state() == QProcess::Running;
    patcher.kill();
    patcher.waitForFinished(10000);
    return done;
}

void tst_deltapatch::patchesThePack_data()
{
    QTest::addColumn<QByteArray>("oldPack");
    QTest::addColumn<QByteArray>("newPack");
    QTest::addColumn<bool>("reused");
    QTest::addColumn<qint64>("maximumBytes");

    const QByteArray old = noise(packSize, 20);
    QByteArray overwritten = old;
    // Each region keeps its length, so the pack's size and all other offsets stay the same.
    for (const int offset : {123457, 5 * 1024 * 1024 + 999, 10 * 1024 * 1024 + 77})
        overwritten.replace(offset, 64 * 1024, noise(64 * 1024, quint32(offset)));
    // The limit is 1835008 bytes, 1.75 MiB of a 12 MiB pack.
    QTest::newRow("three regions overwritten")
        << old << overwritten << true << qint64(3 * 64 * 1024 + 3 * 512 * 1024 + 64 * 1024);
    // Everything after offset 4096 moves by ten bytes, so comparing the packs at equal offsets
    // would find almost nothing to reuse.
    QTest::newRow("ten bytes inserted near the start")
        << old << QByteArray(old).insert(4096, "0123456789") << true
        << qint64(512 * 1024 + 64 * 1024);
    // 1 MiB gives way to 1573864 bytes, so what follows moves by 525288.
    QByteArray grown = old;
    grown.replace(6 * 1024 * 1024, 1024 * 1024, noise(1024 * 1024 + 512 * 1024 + 1000, 7));
    QTest::newRow("a region grows") << old << grown << true << qint64(2 * 1024 * 1024 + 64 * 1024);
    // Nothing to reuse: the whole file, never an error.
    QTest::newRow("every byte new")
        << old << noise(packSize, 21) << false << qint64(packSize + 64 * 1024);
}

void tst_deltapatch::patchesThePack()
{
    QFETCH(QByteArray, oldPack);
    QFETCH(QByteArray, newPack);
    QFETCH(bool, reused);
    QFETCH(qint64, maximumBytes);

    QVERIFY(writeTestFile(fixture->served(packPath), newPack));
    QVERIFY(publish());
    // Copies what the served list names, the new pack included; putting the old pack over it
    // leaves that one file out of date.
    const QString installation =
        fixture->upToDateInstallation(QStringLiteral("install-%1").arg(QTest::currentDataTag()));
    QVERIFY(writeTestFile(installation + '/' + packPath, oldPack));
    // Drops the requests of earlier rows, so that the counts below belong to this run.
    QVERIFY(QFile(accessLog).resize(0));

    QVERIFY(runPatcher(installation));
    QVERIFY(readTestFile(installation + '/' + packPath) == newPack);
    const QByteArray out = readTestFile(installation + QStringLiteral("/../patcher.out"));
    const QByteArray err = readTestFile(installation + QStringLiteral("/../patcher.err"));
    QVERIFY2(!err.contains("Failed"), err.constData());
    QVERIFY(out.contains("Downloading " E2E_URL "data/packs/big.pak..."));
    QCOMPARE(out.contains("from the installed file; fetched"), reused);

    const Served served = servedFromLog(readTestFile(accessLog), "/e2e/" + packPath.toUtf8());
    QVERIFY2(served.bytes <= maximumBytes, qPrintable(QString::number(served.bytes)));
    if (reused) {
        QVERIFY(out.contains("data/packs/big.pak...\nReused "));
        QVERIFY(served.ranged >= 1);
        // No request may have fetched the whole pack, not even after a ranged one.
        QCOMPARE(served.ranged, served.requests);
    } else {
        QCOMPARE(served.requests, 1);
    }
}

PATCHER_TEST_CLASS(tst_deltapatch)
#include "tst_deltapatch.moc"
