/*
 * Tests the binary form of the chunk index. sampleIndex builds one valid index; roundTrip writes
 * it, checks some bytes at fixed offsets and reads it back, and refused_data damages its bytes in
 * one place per row to show that parse turns them down. The corpus test replays stored inputs
 * through checkChunkIndexInvariants, where a refusal is as good as an acceptance.
 */
#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstring>

#include "chunkindexinvariants.h"
#include "tests/support/testregistry.h"
#include "verify/chunkindex.h"

// Lets QTest columns hold std::string, which keeps the NUL bytes these rows are full of.
Q_DECLARE_METATYPE(std::string)

namespace {

ChunkDigest digestFilledWith(unsigned char byte)
{
    ChunkDigest digest;
    digest.fill(byte);
    return digest;
}

// Three chunks of 2000, 1500 and 700 bytes under small parameters.
ChunkIndex sampleIndex()
{
    // The lengths add up to the file size of 4200. The last chunk, 700 bytes, may be under the
    // minimum of 1024 because the end of the file cuts it.
    ChunkIndex index;
    index.parameters = {1024, 2048, 4096};
    index.fileSize = 4200;
    index.fileDigest = digestFilledWith(0xab);
    index.chunks = {{0, 2000, digestFilledWith(1)},
                    {2000, 1500, digestFilledWith(2)},
                    {3500, 700, digestFilledWith(3)}};
    return index;
}

void putU64(std::string &bytes, std::size_t at, std::uint64_t value)
{
    // Writes the lowest byte first whatever the host's byte order: 4201 is 0x1069 and becomes 69
    // 10 and six zeros. The eight bytes must already exist in the string.
    for (int i = 0; i < 8; ++i)
        bytes[at + std::size_t(i)] = char((value >> (8 * i)) & 0xff);
}

} // namespace

class tst_chunkindex : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip()
    {
        const ChunkIndex index = sampleIndex();
        const std::string bytes = index.serialize();
        QCOMPARE(bytes.size(), ChunkIndex::headerSize + 3 * ChunkIndex::recordSize);
        QCOMPARE(bytes.substr(0, 8), std::string("CV2CHUNK"));
        // Little-endian: the file size 4200 = 0x1068 at offset 40.
        QCOMPARE(int(static_cast<unsigned char>(bytes[40])), 0x68);
        QCOMPARE(int(static_cast<unsigned char>(bytes[41])), 0x10);

        ChunkIndex read;
        std::string error;
        QVERIFY2(ChunkIndex::parse(bytes, &read, &error), error.c_str());
        QVERIFY(read.parameters == index.parameters);
        QCOMPARE(read.fileSize, index.fileSize);
        QVERIFY(read.fileDigest == index.fileDigest);
        QCOMPARE(read.chunks.size(), std::size_t(3));
        QCOMPARE(read.chunks[2].offset, std::uint64_t(3500));
        QVERIFY(read.chunks[1].digest == digestFilledWith(2));

        ChunkIndex empty;
        empty.parameters = index.parameters;
        // A null index is allowed when only the verdict matters. An index without chunks is valid
        // as long as its file size is zero.
        QVERIFY(ChunkIndex::parse(empty.serialize(), nullptr, &error));
        QCOMPARE(ChunkIndex::pathFor("00ff"), std::string("corvan2-chunks/00ff.chunks"));
    }

    void refused_data()
    {
        QTest::addColumn<std::string>("bytes");
        const std::string good = sampleIndex().serialize();
        // Works on a copy, so each row carries just its own damage.
        const auto changed = [&good](std::size_t at, std::uint64_t value) {
            std::string bytes = good;
            putU64(bytes, at, value);
            return bytes;
        };
        QTest::newRow("empty") << std::string();
        QTest::newRow("header cut short") << good.substr(0, 87);
        QTest::newRow("last record cut short") << good.substr(0, good.size() - 1);
        QTest::newRow("one byte too many") << good + '\0';
        std::string magic = good;
        magic[0] = 'X';
        QTest::newRow("wrong magic") << magic;
        std::string version = good;
        version[8] = 2;
        QTest::newRow("version 2") << version;
        std::string flags = good;
        flags[12] = 1;
        QTest::newRow("unknown flag") << flags;
        // At 40 bytes a record this count comes to ten times 2^64, which is 0 in 64 bits.
        QTest::newRow("absurd chunk count") << changed(48, 0x4000000000000000ULL);
        QTest::newRow("chunk count wraps the record bytes") << changed(48, 0x0666666666666669ULL);
        QTest::newRow("sizes do not add up") << changed(40, 4201);
        // The file size of 4200 stays while the chunks go, so nothing covers it.
        QTest::newRow("file size without chunks") << [] {
            ChunkIndex index = sampleIndex();
            index.chunks.clear();
            return index.serialize();
        }();
        // A record starts with its length, so the three lengths lie 0, 40 and 80 bytes after the
        // header.
        QTest::newRow("chunk of no bytes") << changed(ChunkIndex::headerSize + 80, 0);
        QTest::newRow("chunk over the maximum") << changed(ChunkIndex::headerSize, 4097);
        QTest::newRow("middle chunk under the minimum")
            << changed(ChunkIndex::headerSize + 40, 1000);
        // This length is 256 short of 2^64, so adding 1500 and 700 wraps the sum to 1944.
        QTest::newRow("huge chunk wrapping the sum")
            << changed(ChunkIndex::headerSize, 0xffffffffffffff00ULL);
        // 3000 lies between the minimum and the maximum, so only the power of two rule can refuse
        // it.
        QTest::newRow("average not a power of two") << changed(24, 3000);
        QTest::newRow("maximum of 2^63") << changed(32, 1ULL << 63);
    }

    void refused()
    {
        QFETCH(std::string, bytes);
        ChunkIndex index;
        std::string error;
        QVERIFY(!ChunkIndex::parse(bytes, &index, &error));
        QVERIFY(!error.empty());
        // A refusal must not leave chunks behind that a caller could take for a result.
        QVERIFY(index.chunks.empty());
    }

    // Every input of the fuzz corpus: seeds and inputs that once broke the reader.
    void corpus_data()
    {
        QTest::addColumn<QString>("fileName");
        const QDir corpus(QStringLiteral(PROJECT_SOURCE_DIR "/tests/data/fuzz-chunks"));
        const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
        // A missing directory also yields an empty list, so without this check nothing would be
        // tested and nobody told.
        QVERIFY2(!names.isEmpty(), "the fuzz corpus is missing");
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << corpus.filePath(name);
    }

    void corpus()
    {
        QFETCH(QString, fileName);
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const std::string problem = checkChunkIndexInvariants(
            std::string_view(bytes.constData(), std::size_t(bytes.size())));
        QVERIFY2(problem.empty(), problem.c_str());
    }
};

PATCHER_TEST_CLASS(tst_chunkindex)
#include "tst_chunkindex.moc"
