/*
 * Tests how a byte stream is cut into chunks by its content. chunksOf feeds a buffer to Chunker
 * piece by piece and collects the chunks; its result is checked directly for coverage, sizes,
 * digests and fixed cut positions. It then serves as the reference for chunkFile and
 * chunkFileExpecting, which read the same bytes back from a file written by the test. The
 * remaining tests cover the limits of the parameters and how much an edit makes new.
 */
#include <QtTest>

#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/chunker.h"
#include "verify/filechunks.h"
#include "verify/filedigest.h"

namespace {

// The content the cuts in cutsAreStable were taken on: a byte a draw of the
// generator that randomBytes draws eight bytes from.
QByteArray cutsInput()
{
    // The standard fixes the output of mt19937_64 for a given seed, so these bytes are the same on
    // every platform. A library distribution would not promise that.
    std::mt19937_64 random(5);
    QByteArray bytes(300000, Qt::Uninitialized);
    // One draw gives one byte, its low eight bits. Drawing in another way would change the input
    // and with it the lengths listed in cutsAreStable.
    for (char &byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

// Small parameters, so that a few hundred KiB hold many chunks.
const ChunkParameters small{1024, 4096, 16384};

// pieceSize must be above zero, or the loop would never advance. It sets only how the bytes are
// handed over, so tests can vary it and expect equal chunks.
std::vector<Chunk> chunksOf(const QByteArray &data, const ChunkParameters &parameters,
                            int pieceSize)
{
    std::vector<Chunk> chunks;
    Chunker chunker(parameters, [&chunks](const Chunk &chunk) { chunks.push_back(chunk); });
    // The last piece is whatever is left: 300001 bytes in pieces of 777 end with one of 79.
    for (int at = 0; at < data.size(); at += pieceSize)
        chunker.add(data.constData() + at, std::size_t(qMin(pieceSize, int(data.size()) - at)));
    // Only this call tells the chunker that the stream has ended, so it must follow the last piece
    // and come before chunks is used.
    chunker.finish();
    return chunks;
}

std::set<ChunkDigest> digestsOf(const std::vector<Chunk> &chunks)
{
    std::set<ChunkDigest> digests;
    for (const Chunk &chunk : chunks)
        digests.insert(chunk.digest);
    return digests;
}

// Bytes of `chunks` whose digest is not among `known`: what a patch would fetch.
std::uint64_t newBytes(const std::vector<Chunk> &chunks, const std::set<ChunkDigest> &known)
{
    // A new chunk that occurs twice is counted twice, so the sum can only err on the high side.
    std::uint64_t bytes = 0;
    for (const Chunk &chunk : chunks) {
        if (!known.count(chunk.digest))
            bytes += chunk.length;
    }
    return bytes;
}

} // namespace

class tst_chunker : public QObject
{
    Q_OBJECT

private slots:
    void chunksCoverTheStream_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("pieceSize");
        QTest::newRow("empty") << 0 << 4096;
        QTest::newRow("shorter than the minimum") << 700 << 4096;
        QTest::newRow("byte by byte") << 100000 << 1;
        QTest::newRow("odd pieces") << 300001 << 777;
        QTest::newRow("one piece") << 300001 << 300001;
    }

    void chunksCoverTheStream()
    {
        QFETCH(int, size);
        QFETCH(int, pieceSize);
        const QByteArray data = randomBytes(size, 1);
        const std::vector<Chunk> chunks = chunksOf(data, small, pieceSize);
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Chunk &chunk = chunks[i];
            // Each chunk must start where the one before ended, which rules out gaps and overlaps;
            // the comparison with size after the loop rules out a missing tail.
            QCOMPARE(chunk.offset, offset);
            QVERIFY(chunk.length <= small.maxSize);
            // The last chunk is cut by the end of the stream and may be shorter, as in the row of
            // 700 bytes under a minimum of 1024.
            if (i + 1 < chunks.size())
                QVERIFY(chunk.length > small.minSize);
            const QByteArray slice = data.mid(int(chunk.offset), int(chunk.length));
            QCOMPARE(QCryptographicHash::hash(slice, QCryptographicHash::Sha256),
                     QByteArray(reinterpret_cast<const char *>(chunk.digest.data()), 32));
            offset += chunk.length;
        }
        QCOMPARE(offset, std::uint64_t(size));
        // How the bytes arrive never moves a cut.
        const std::vector<Chunk> whole = chunksOf(data, small, qMax(size, 1));
        // Equal counts keep the index below in range for both vectors. Lengths are enough to
        // compare, since they fix the offsets.
        QCOMPARE(whole.size(), chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i)
            QCOMPARE(whole[i].length, chunks[i].length);
    }

    void maximumCutsUniformBytes()
    {
        // No content to cut at: every chunk is as long as allowed.
        const QByteArray zeros(40000, '\0');
        // 40000 bytes give two chunks of 16384 and a rest of 7232. With pieces of 4096 a full
        // chunk spans four calls of add, so the length has to be carried from call to call.
        const std::vector<Chunk> chunks = chunksOf(zeros, small, 4096);
        QCOMPARE(chunks.size(), std::size_t(3));
        QCOMPARE(chunks[0].length, small.maxSize);
        QCOMPARE(chunks[1].length, small.maxSize);
        QCOMPARE(chunks[2].length, std::uint64_t(40000 - 2 * 16384));
    }

    void averageNearTheTarget()
    {
        const ChunkParameters standard;
        const QByteArray data = randomBytes(8 * 1024 * 1024, 2);
        const std::vector<Chunk> chunks = chunksOf(data, standard, 1 << 20);
        const double average = double(data.size()) / double(chunks.size());
        // For 8 MiB these bounds allow from 86 to 170 chunks.
        QVERIFY2(average > 48 * 1024 && average < 96 * 1024, qPrintable(QString::number(average)));
    }

    void editsMoveOnlyNearbyCuts_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("allowedNewBytes");
        // A fixed block size would make every block after the edit new.
        QTest::newRow("10 bytes inserted near the start") << 4096 << 0 << 10 << 2 * 16384 + 10;
        // The allowance is two chunks of maximum size, 32768 bytes: room for the chunk that holds
        // the edit and for the cuts to fall back in step with the old ones.
        QTest::newRow("10 bytes removed in the middle") << 150000 << 10 << 0 << 2 * 16384;
        QTest::newRow("5000 bytes overwritten") << 200001 << 5000 << 5000 << 5000 + 2 * 16384;
        // Only the old last chunk, which the end of the file had cut, can change, so one maximum
        // chunk and the 3000 added bytes suffice.
        QTest::newRow("appended") << 400000 << 0 << 3000 << 16384 + 3000;
    }

    void editsMoveOnlyNearbyCuts()
    {
        QFETCH(int, offset);
        QFETCH(int, removed);
        QFETCH(int, inserted);
        QFETCH(int, allowedNewBytes);
        const QByteArray old = randomBytes(400000, 3);
        QByteArray changed = old;
        // One call makes all four edits: removing nothing inserts, inserting nothing removes, and
        // an offset equal to the old size appends.
        changed.replace(offset, removed, randomBytes(inserted, 4));
        const std::uint64_t fetched =
            newBytes(chunksOf(changed, small, 65536), digestsOf(chunksOf(old, small, 65536)));
        QVERIFY2(fetched <= std::uint64_t(allowedNewBytes), qPrintable(QString::number(fetched)));
    }

    void cutsAreStable()
    {
        // Published indexes depend on where the cuts fall: the gear table and
        // the cut rule may never change under the same index version.
        QCOMPARE(Chunker::gearTable()[0], 0x288303db86f7b898ULL);
        QCOMPARE(Chunker::gearTable()[255], 0xb686776d982e7063ULL);
        const std::vector<Chunk> chunks = chunksOf(cutsInput(), small, 4096);
        QByteArray lengths;
        for (std::size_t i = 0; i < 12; ++i)
            lengths += QByteArray::number(qulonglong(chunks[i].length)) + ' ';
        // These twelve chunks cover the first 78220 of the 300000 bytes. All lie between the
        // minimum and the maximum, so the content placed each cut and not a size limit.
        QCOMPARE(lengths,
                 QByteArray("10213 5348 4725 5532 6610 4963 4505 11206 15007 2360 4823 2928 "));
        // The total count also guards the cuts after the first twelve.
        QCOMPARE(chunks.size(), std::size_t(57));
    }

    void parameterBounds_data()
    {
        QTest::addColumn<qulonglong>("minSize");
        QTest::addColumn<qulonglong>("averageSize");
        QTest::addColumn<qulonglong>("maxSize");
        QTest::addColumn<bool>("valid");
        // The ULL suffixes are needed, as QTest demands that a value has exactly the type of its
        // column.
        QTest::newRow("standard") << 16384ULL << 65536ULL << 262144ULL << true;
        // The lowest minimum that is accepted; the next row differs from this one by a single byte
        // in the minimum.
        QTest::newRow("small") << 64ULL << 128ULL << 256ULL << true;
        QTest::newRow("minimum under a window") << 63ULL << 128ULL << 256ULL << false;
        QTest::newRow("average not a power of two") << 1024ULL << 5000ULL << 16384ULL << false;
        QTest::newRow("average at the minimum") << 4096ULL << 4096ULL << 16384ULL << false;
        QTest::newRow("maximum at the average") << 1024ULL << 4096ULL << 4096ULL << false;
        // The plus binds tighter than the streaming operator, so the value in the row is 67108865,
        // one byte over the limit.
        QTest::newRow("maximum over 64 MiB") << 1024ULL << 4096ULL << (64ULL << 20) + 1 << false;
        // The average is a power of two and lies between the other sizes, so the order of sizes
        // and the power of two rule alone would let it through.
        QTest::newRow("average 2^63") << 1024ULL << (1ULL << 63) << ~0ULL << false;
    }

    void parameterBounds()
    {
        QFETCH(qulonglong, minSize);
        QFETCH(qulonglong, averageSize);
        QFETCH(qulonglong, maxSize);
        QFETCH(bool, valid);
        QCOMPARE(ChunkParameters({minSize, averageSize, maxSize}).isValid(), valid);
    }

    void fileChunksShareTheRead()
    {
        // The 17 extra bytes make the file end in a partial block after three whole MiB.
        const QByteArray data = randomBytes(3 * 1024 * 1024 + 17, 6);
        QVERIFY(writeTestFile("pack.bin", data));
        const FileChunks file = chunkFile("pack.bin", small, WholeDigest::Compute);
        QVERIFY(file.complete);
        QCOMPARE(file.size, std::uint64_t(data.size()));
        QCOMPARE(QByteArray::fromStdString(file.digest), sha256Hex(data));
        const std::vector<Chunk> expected = chunksOf(data, small, 65536);
        QCOMPARE(file.chunks.size(), expected.size());
        QVERIFY(file.chunks.back().digest == expected.back().digest);

        QVERIFY(!chunkFile("missing.bin", small, WholeDigest::Compute).complete);
        int checks = 0;
        // The callback is asked whether to stop: false lets the reading go on, true leaves the
        // result incomplete.
        QVERIFY(chunkFile("pack.bin", small, WholeDigest::Skip, [&checks] {
                    ++checks;
                    return false;
                }).complete);
        // One call before the first block and three for the whole MiB make four; the last 17 bytes
        // add none.
        QCOMPARE(checks, 4); // before the first block and after each whole MiB
        QVERIFY(!chunkFile("pack.bin", small, WholeDigest::Skip, [] { return true; }).complete);
    }

    // The old file of a delta, cut with a guess of the next chunk: whatever
    // the guesses, the chunks are those of the rolling hash, and each comes
    // with its own bytes.
    void expectedChunksCutAsTheRollingHash_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<QByteArray>("expectedFrom"); // the new file
        QTest::addColumn<bool>("guideLies");

        const QByteArray old = randomBytes(1024 * 1024 + 333, 11);
        QByteArray changed = old;
        // As many bytes go in as come out, so later offsets stay the same; the ten bytes inserted
        // next shift everything after 700000.
        changed.replace(200000, 30000, randomBytes(30000, 12));
        changed.insert(700000, randomBytes(10, 13));
        QTest::newRow("the same file") << old << old << false;
        QTest::newRow("regions changed") << old << changed << false;
        QTest::newRow("nothing in common") << old << randomBytes(500000, 14) << false;
        QTest::newRow("no index") << old << QByteArray() << false;
        // Its last chunk was cut by the end of the file, inside an old chunk.
        QTest::newRow("the new file is the old cut short") << old << old.left(600001) << false;
        QTest::newRow("a guide that points anywhere") << old << changed << true;
        // The leading zeros give 18 equal chunks of 16384 bytes, so one digest stands at many
        // positions and the guide's first match is often the wrong repetition.
        QByteArray repeats(300000, '\0');
        repeats += old.left(100000) + QByteArray(200000, '\0') + old.left(100000);
        QTest::newRow("repeated chunks")
            << repeats << QByteArray(repeats).remove(50000, 7) << false;
    }

    void expectedChunksCutAsTheRollingHash()
    {
        QFETCH(QByteArray, old);
        QFETCH(QByteArray, expectedFrom);
        QFETCH(bool, guideLies);
        QVERIFY(writeTestFile("old.bin", old));
        const std::vector<Chunk> expected = chunksOf(expectedFrom, small, 65536);
        std::size_t guided = 0;
        const FileChunks file = chunkFileExpecting(
            "old.bin", small, expected, {}, [&](const Chunk &chunk, const char *bytes) {
                // The bytes handed over must be those of this chunk in the old file. On a mismatch
                // the guide returns before counting, and the comparison of guided with cut.size()
                // then fails.
                if (QByteArray(bytes, int(chunk.length)) !=
                    old.mid(int(chunk.offset), int(chunk.length)))
                    return ~std::size_t{0};
                ++guided;
                // The lie ranges over 0 to expected.size(), both included, so it also points one
                // past the last chunk.
                if (guideLies)
                    return std::size_t(chunk.offset / 7 % (expected.size() + 1));
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    // The guess is the chunk after the match. A match with the last chunk gives
                    // expected.size(), the same answer as no match at all.
                    if (expected[i].digest == chunk.digest)
                        return i + 1;
                }
                return expected.size();
            });
        QVERIFY(file.complete);
        QCOMPARE(file.size, std::uint64_t(old.size()));
        const std::vector<Chunk> cut = chunksOf(old, small, 65536);
        QCOMPARE(guided, cut.size()); // every chunk came with its bytes
        QCOMPARE(file.chunks.size(), cut.size());
        for (std::size_t i = 0; i < cut.size(); ++i) {
            QCOMPARE(file.chunks[i].offset, cut[i].offset);
            QCOMPARE(file.chunks[i].length, cut[i].length);
            QVERIFY(file.chunks[i].digest == cut[i].digest);
        }
        // A stop on the first question must leave the result incomplete here as well.
        QVERIFY(!chunkFileExpecting(
                     "old.bin", small, expected, [] { return true; },
                     [](const Chunk &, const char *) { return std::size_t{0}; })
                     .complete);
    }
};

PATCHER_TEST_CLASS(tst_chunker)
#include "tst_chunker.moc"
