/*
 * Cuts an old and a new byte array into chunks, lets planDelta() choose for each new chunk between
 * a copy from the old data and a fetch, and carries the plan out in memory. The result has to
 * equal the new array byte for byte. The data rows give the number of ranges, a ceiling on fetched
 * bytes and the verdict. The test body adds the rules for how fetched chunks are grouped into
 * ranges.
 */
#include <QtTest>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/chunker.h"
#include "verify/deltaplan.h"

namespace {

// The byte ceilings in plans_data() are written in terms of the last value, 16384, so a change
// here has to be carried over there.
const ChunkParameters smallChunks{1024, 4096, 16384};
// Scaled down with the chunks: merge gaps under 8 KiB, ranges of 64 KiB at most.
const DeltaLimits smallLimits{8192, 65536};

std::vector<Chunk> chunksOf(const QByteArray &data)
{
    std::vector<Chunk> chunks;
    Chunker chunker(smallChunks, [&chunks](const Chunk &chunk) { chunks.push_back(chunk); });
    chunker.add(data.constData(), std::size_t(data.size()));
    chunker.finish();
    return chunks;
}

ChunkIndex indexOf(const QByteArray &data)
{
    ChunkIndex index;
    index.parameters = smallChunks;
    index.fileSize = std::uint64_t(data.size());
    index.chunks = chunksOf(data);
    return index;
}

// The new file as the plan builds it: copies from the old file, ranges from the new.
QByteArray assemble(const DeltaPlan &plan, const ChunkIndex &index, const QByteArray &oldData,
                    const QByteArray &newData)
{
    // copyFrom runs parallel to index.chunks. An entry is either the marker DeltaPlan::fetched,
    // which takes the chunk from its own offset in the new data, or the offset in the old data to
    // copy from.
    QByteArray result;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const Chunk &chunk = index.chunks[i];
        result += plan.copyFrom[i] == DeltaPlan::fetched
                      ? newData.mid(int(chunk.offset), int(chunk.length))
                      : oldData.mid(int(plan.copyFrom[i]), int(chunk.length));
    }
    return result;
}

} // namespace

class tst_deltaplan : public QObject
{
    Q_OBJECT

private slots:
    void plans_data()
    {
        // A ranges value of -1 leaves the count unchecked; maxFetched is a ceiling, not an exact
        // figure.
        QTest::addColumn<QByteArray>("oldData");
        QTest::addColumn<QByteArray>("newData");
        QTest::addColumn<int>("ranges");
        QTest::addColumn<int>("maxFetched");
        QTest::addColumn<bool>("worthIt");

        const QByteArray old = randomBytes(600000, 1);
        QTest::newRow("unchanged") << old << old << 0 << 0 << true;
        QByteArray scattered = old;
        for (int at : {50001, 250003, 450007})
            scattered.replace(at, 3000, randomBytes(3000, quint64(at)));
        QTest::newRow("three scattered changes")
            << old << scattered << 3 << 3 * (3000 + 2 * 16384) << true;
        // The changes start 6000 bytes apart and are 100 long, which leaves 5900 unchanged bytes
        // between them. That is below the merge gap of 8192, so a single range is expected.
        QByteArray close = old;
        close.replace(100000, 100, randomBytes(100, 2));
        close.replace(100000 + 6000, 100, randomBytes(100, 3));
        QTest::newRow("two changes a small gap apart: one range")
            << old << close << 1 << 6100 + 4 * 16384 << true;
        // Behind the insertion the same content sits 10 bytes further on, so copies there must
        // come from an offset 10 lower in the old data.
        QByteArray inserted = old;
        inserted.insert(4096, randomBytes(10, 4));
        QTest::newRow("10 bytes inserted") << old << inserted << 1 << 2 * 16384 + 10 << true;
        QByteArray moved = old.mid(300000) + old.left(300000);
        QTest::newRow("halves swapped: copied from elsewhere")
            << old << moved << 3 << 5 * 16384 << true; // both ends and the seam
        // A fully new file: ranges capped in size, and not worth a delta.
        QTest::newRow("all new") << old << randomBytes(600000, 5) << -1 << 600000 << false;
        // 320000 of 600000 bytes are new, a little over half. The ceiling of 600000 is the whole
        // file, so this row is really about the verdict.
        QByteArray mostly = old;
        mostly.replace(0, 320000, randomBytes(320000, 6));
        QTest::newRow("more than half new") << old << mostly << -1 << 600000 << false;
    }

    void plans()
    {
        QFETCH(QByteArray, oldData);
        QFETCH(QByteArray, newData);
        QFETCH(int, ranges);
        QFETCH(int, maxFetched);
        QFETCH(bool, worthIt);
        const ChunkIndex index = indexOf(newData);
        const DeltaPlan plan = planDelta(index, chunksOf(oldData), smallLimits);

        QCOMPARE(plan.worthIt, worthIt);
        if (ranges >= 0)
            QCOMPARE(int(plan.ranges.size()), ranges);
        QVERIFY2(plan.fetchedBytes <= std::uint64_t(maxFetched),
                 qPrintable(QString::number(plan.fetchedBytes)));
        QCOMPARE(plan.copiedBytes + plan.fetchedBytes, std::uint64_t(newData.size()));
        QCOMPARE(assemble(plan, index, oldData, newData), newData);

        // Ranges: whole fetched chunks, in order, apart by the gap, within the cap.
        std::uint64_t fetched = 0;
        for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
            const FetchRange &range = plan.ranges[r];
            QVERIFY(range.length <= smallLimits.maxRange);
            QCOMPARE(range.offset, index.chunks[range.firstChunk].offset);
            std::uint64_t length = 0;
            for (std::size_t k = range.firstChunk; k < range.firstChunk + range.chunkCount; ++k) {
                QCOMPARE(plan.copyFrom[k], DeltaPlan::fetched);
                length += index.chunks[k].length;
            }
            QCOMPARE(range.length, length);
            if (r > 0) {
                const FetchRange &before = plan.ranges[r - 1];
                const std::uint64_t gap = range.offset - (before.offset + before.length);
                // Neighbours may stay apart for two reasons only: the gap is at least 8192 bytes,
                // or one range over both, gap included, would exceed 65536.
                QVERIFY(gap >= smallLimits.mergeGap ||
                        range.offset + range.length - before.offset > smallLimits.maxRange);
            }
            fetched += range.length;
        }
        // A fetched chunk that no range covers would show here as a shortfall.
        QCOMPARE(fetched, plan.fetchedBytes);
    }
};

PATCHER_TEST_CLASS(tst_deltaplan)
#include "tests/support/testfiles.h"
#include "tst_deltaplan.moc"
