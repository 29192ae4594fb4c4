#include <QDir>
#include <QFile>
#include <QtTest>

#include <string>
#include <vector>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tools/parallelhasher.h"

namespace {

struct Sample
{
    std::vector<HashJob> jobs;
    std::vector<QByteArray> digests;
    std::uint64_t bytes = 0;
};

// Files of mixed sizes: empty, around the 4 KiB read block, and several MiB,
// so that a thread is busy with one large file while others drain the rest.
Sample makeSample(int count)
{
    Sample sample;
    QDir().mkpath(QStringLiteral("files"));
    for (int i = 0; i < count; ++i) {
        int size = (i * 4099) % 12000;
        if (i % 9 == 4)
            size += (i % 4 + 1) * 1024 * 1024 + 3;
        QByteArray content(size, char('a' + i % 26));
        if (size > 0)
            content[size / 2] = char(i);
        const QString name = QStringLiteral("files/f%1").arg(i);
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(name));
        sample.jobs.push_back({name.toStdString(), static_cast<std::uintmax_t>(size)});
        sample.digests.push_back(sha256Hex(content));
        sample.bytes += static_cast<std::uint64_t>(size);
    }
    return sample;
}

} // namespace

class tst_parallelhasher : public QObject
{
    Q_OBJECT

private slots:
    void digestsLandInTheirSlots_data();
    void digestsLandInTheirSlots();
    void unreadableFile_data();
    void unreadableFile();
};

void tst_parallelhasher::digestsLandInTheirSlots_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::newRow("one thread") << 1u;
    QTest::newRow("four threads") << 4u;
    QTest::newRow("more threads than files") << 64u;
}

void tst_parallelhasher::digestsLandInTheirSlots()
{
    QFETCH(unsigned, threads);
    const Sample sample = makeSample(40);

    std::uint64_t lastBytes = 0;
    std::size_t lastFiles = 0;
    bool monotonic = true;
    int calls = 0;
    const ParallelHasher hasher(threads);
    const std::vector<FileDigestResult> results =
        hasher.hash(sample.jobs, [&](std::uint64_t bytes, std::size_t files) {
            monotonic = monotonic && bytes >= lastBytes && files >= lastFiles;
            lastBytes = bytes;
            lastFiles = files;
            ++calls;
        });

    QCOMPARE(results.size(), sample.jobs.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        QCOMPARE(results[i].outcome, DigestOutcome::Complete);
        QCOMPARE(QByteArray::fromStdString(results[i].digest), sample.digests[i]);
    }
    QVERIFY(monotonic);
    QVERIFY(calls >= 1);
    QCOMPARE(lastBytes, sample.bytes); // the last report is the whole
    QCOMPARE(lastFiles, sample.jobs.size());
}

void tst_parallelhasher::unreadableFile_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::addColumn<bool>("stopOnUnreadable");
    QTest::addColumn<int>("expectedStopped"); // -1: depends on the timing
    QTest::newRow("go on") << 3u << false << 0;
    // One thread takes the largest, missing, file first: nothing else is hashed.
    QTest::newRow("stop, one thread") << 1u << true << 30;
    QTest::newRow("stop, three threads") << 3u << true << -1;
}

void tst_parallelhasher::unreadableFile()
{
    QFETCH(unsigned, threads);
    QFETCH(bool, stopOnUnreadable);
    QFETCH(int, expectedStopped);
    Sample sample = makeSample(30);
    // Largest size first: the missing file is among the first handed out.
    sample.jobs.insert(sample.jobs.begin() + 7, {"files/missing", 100u * 1024 * 1024});
    sample.digests.insert(sample.digests.begin() + 7, QByteArray());

    ParallelHasher hasher(threads);
    hasher.setStopOnUnreadable(stopOnUnreadable);
    const std::vector<FileDigestResult> results = hasher.hash(sample.jobs);

    QCOMPARE(results[7].outcome, DigestOutcome::Unreadable);
    int stopped = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i == 7)
            continue;
        if (results[i].outcome == DigestOutcome::Stopped) {
            ++stopped;
            continue;
        }
        // Whatever did complete is right, stop or not.
        QCOMPARE(results[i].outcome, DigestOutcome::Complete);
        QCOMPARE(QByteArray::fromStdString(results[i].digest), sample.digests[i]);
    }
    if (expectedStopped >= 0)
        QCOMPARE(stopped, expectedStopped);
}

PATCHER_TEST_CLASS(tst_parallelhasher)
#include "tst_parallelhasher.moc"
