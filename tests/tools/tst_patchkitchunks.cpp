/*
 * Runs patchkit's make and check on temporary folders and judges the chunk indexes by exit code,
 * printed text and the files left on disk. The helpers work out where an index must lie from a
 * file's content, so a test can look for one index, damage it or delete it. make has to run before
 * check, because check compares the tree with what make wrote. Qt Test pairs each slot ending in
 * _data with the slot of the same name and runs that once per row.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/testregistry.h"
#include "tests/tools/patchkittestsupport.h"
#include "verify/chunkindex.h"

namespace {

// The path depends on the SHA-256 of the content, not on the file's name, so a changed file gets a
// new index beside the old one instead of overwriting it.
QString indexPath(const QString &root, const QByteArray &content)
{
    return root + QLatin1Char('/') +
           QString::fromStdString(ChunkIndex::pathFor(sha256Hex(content).toStdString()));
}

// Hidden files are counted too, so a leftover dot file would show up in the totals. A folder that
// does not exist gives an empty list, just like an empty one.
QStringList indexesIn(const QString &root)
{
    return QDir(root + QStringLiteral("/corvan2-chunks")).entryList(QDir::Files | QDir::Hidden);
}

// 100K means 102400 bytes, which keeps the test files small. check gets the same value as make, so
// that both agree on which files need an index.
const QString minSize = QStringLiteral("--chunk-min-size=100K");

} // namespace

class tst_patchkitchunks : public QObject
{
    Q_OBJECT

private slots:
    // One folder goes through several runs, and each step relies on the indexes the step before
    // left behind.
    void makeWritesIndexesAndRemovesStaleOnes()
    {
        QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
        const QString root = game.path();
        const QByteArray pack = randomBytes(300000, 1);
        const QByteArray other = randomBytes(102400, 2); // exactly the minimum
        QVERIFY(writeTreeFile(root, "pack.pak", pack));
        QVERIFY(writeTreeFile(root, "data/other.pak", other));
        // One byte below the limit, so this file gets no index and the count stays at 2, while the
        // file of exactly 102400 bytes does get one.
        QVERIFY(writeTreeFile(root, "small.dat", randomBytes(102399, 3)));

        PatchkitRun run = runPatchkit({QStringLiteral("make"), minSize, root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("wrote 2 chunk indexes in corvan2-chunks, removed 0 stale ones"),
                 run.out.constData());
        QCOMPARE(indexesIn(root).size(), 2);

        // The index describes the file: size, digest, chunks that cover it.
        ChunkIndex index;
        std::string error;
        QVERIFY2(
            ChunkIndex::parse(readWholeFile(indexPath(root, pack)).toStdString(), &index, &error),
            error.c_str());
        QCOMPARE(index.fileSize, std::uint64_t(pack.size()));
        QVERIFY(index.parameters == ChunkParameters());
        // The length is passed because a raw digest may contain zero bytes, which would end a C
        // string early.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(index.fileDigest.data()), 32).toHex(),
                 sha256Hex(pack));
        // Hashing from the last chunk's offset to the end of the file shows that this chunk
        // reaches the final byte; if it stopped short, the digests would differ.
        const Chunk &last = index.chunks.back();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(last.digest.data()), 32).toHex(),
                 sha256Hex(pack.mid(int(last.offset))));

        // Never listed, never reported as unlisted.
        QVERIFY(!readWholeFile(root + QStringLiteral("/patchlist.txt")).contains("chunks"));
        QVERIFY(!readWholeFile(root + QStringLiteral("/folders.txt")).contains("chunks"));
        run = runPatchkit({QStringLiteral("check"), minSize, root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("check: no problems"), run.out.constData());

        // A new version: its index comes, the old one goes.
        const QByteArray newPack = pack + "appended";
        QVERIFY(writeTreeFile(root, "pack.pak", newPack));
        run = runPatchkit({QStringLiteral("make"), minSize, root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("removed 1 stale one"), run.out.constData());
        QVERIFY(QFile::exists(indexPath(root, newPack)));
        QVERIFY(!QFile::exists(indexPath(root, pack)));
        // pack.pak grew from 300000 to 300008 bytes and swapped its index, while other.pak kept
        // its own, so the total is 2 again.
        QCOMPARE(indexesIn(root).size(), 2);

        // The default minimum (8 MiB) leaves these files unindexed.
        run = runPatchkit({QStringLiteral("make"), root});
        QCOMPARE(run.exitCode, 0);
        // Both files are still there and unchanged, but 300008 and 102400 bytes are below 8388608,
        // so make drops their indexes as well.
        QVERIFY(indexesIn(root).isEmpty());
        // Brings both indexes back, as the next run must have two to remove.
        QVERIFY(runPatchkit({QStringLiteral("make"), minSize, root}).exitCode == 0);
        run = runPatchkit({QStringLiteral("make"), QStringLiteral("--no-chunks"), root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("removed 2 stale ones"), run.out.constData());
        QVERIFY(indexesIn(root).isEmpty());
    }

    void checkReportsBadIndexes_data()
    {
        // Plain literals in a row become QString, so the expected text is wrapped in QByteArray: a
        // value's type has to match its column.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("missing") << "missing" << QByteArray("chunk index missing: pack.pak");
        QTest::newRow("truncated") << "truncated" << QByteArray("chunk index wrong: pack.pak");
        QTest::newRow("a chunk digest flipped")
            << "flipped" << QByteArray("chunk index wrong: pack.pak");
        QTest::newRow("another file's index")
            << "foreign" << QByteArray("names another file's digest");
    }

    void checkReportsBadIndexes()
    {
        QFETCH(QString, fault);
        QFETCH(QByteArray, expected);
        QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
        const QString root = game.path();
        const QByteArray pack = randomBytes(300000, 4);
        const QByteArray other = randomBytes(200000, 5);
        QVERIFY(writeTreeFile(root, "pack.pak", pack));
        QVERIFY(writeTreeFile(root, "other.pak", other));
        QCOMPARE(runPatchkit({QStringLiteral("make"), minSize, root}).exitCode, 0);

        const QString path = indexPath(root, pack);
        // Starts from the valid index, so the fault made below is the only difference from a tree
        // that passes.
        QByteArray bytes = readWholeFile(path);
        if (fault == QLatin1String("missing")) {
            QVERIFY(QFile::remove(path));
        } else {
            // Truncating changes the length, while flipping one bit past the header keeps it. The
            // last case stores the intact index of other.pak under the name that belongs to
            // pack.pak.
            if (fault == QLatin1String("truncated"))
                bytes.chop(1);
            else if (fault == QLatin1String("flipped"))
                bytes[int(ChunkIndex::headerSize) + 8] =
                    char(bytes.at(int(ChunkIndex::headerSize) + 8) ^ 1);
            else
                bytes = readWholeFile(indexPath(root, other));
            // writeTreeFile takes a path relative to the root, so the root and the slash after it
            // are cut off.
            QVERIFY(writeTreeFile(root, path.mid(root.size() + 1).toUtf8(), bytes));
        }
        const PatchkitRun run = runPatchkit({QStringLiteral("check"), minSize, root});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.out.contains(expected), run.out.constData());
        // One fault must be counted once, not also as a second problem such as a stale or unlisted
        // file.
        QVERIFY2(run.out.contains("check: 1 problem"), run.out.constData());
        // Without indexes the tree is fine.
        QCOMPARE(
            runPatchkit({QStringLiteral("check"), QStringLiteral("--no-chunks"), root}).exitCode,
            0);
    }

    // The folder and file names in these rows are never created, as the arguments alone must be
    // enough for a refusal.
    void optionsAreChecked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("size not a number") << QStringList{
            QStringLiteral("make"), QStringLiteral("--chunk-min-size=big"), QStringLiteral("dir")};
        QTest::newRow("size zero") << QStringList{
            QStringLiteral("make"), QStringLiteral("--chunk-min-size=0"), QStringLiteral("dir")};
        QTest::newRow("both") << QStringList{QStringLiteral("make"), QStringLiteral("--no-chunks"),
                                             minSize, QStringLiteral("dir")};
        QTest::newRow("keygen") << QStringList{QStringLiteral("keygen"),
                                               QStringLiteral("--no-chunks"), QStringLiteral("a"),
                                               QStringLiteral("b")};
    }

    void optionsAreChecked()
    {
        QFETCH(QStringList, arguments);
        const PatchkitRun run = runPatchkit(arguments);
        // 2 stands for a wrong command line, apart from the 1 that check returns for problems in
        // the tree.
        QCOMPARE(run.exitCode, 2);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
PATCHER_TEST_CLASS(tst_patchkitchunks)
#include "tests/support/testfiles.h"
#include "tst_patchkitchunks.moc"
