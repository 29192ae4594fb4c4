/*
 * Compares file digests with reference values and follows the ways a digest can fail to be made.
 * fileDigest(path) gives only the hex text; with a stop check as second argument it also gives an
 * outcome. An unreadable file has the digest of no bytes, so the outcome is needed to tell it from
 * an empty file, while a stopped run has no digest text at all. The last two cases count the calls
 * of the check to pin down how often it is asked.
 */
#include <QDir>
#include <QFile>
#include <QtTest>

#include <unistd.h>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/filedigest.h"

namespace {

// Byte i is i % 251, so no two 4 KiB blocks are alike.
QByteArray pattern(int size)
{
    // 4096 % 251 is 80, so the second 4 KiB block starts with the value 80 and the third with 160.
    // A block read twice in a row or swapped with its neighbour changes the digest.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

QByteArray digestOf(const char *path)
{
    return QByteArray::fromStdString(fileDigest(path));
}

} // namespace

class tst_filedigest : public QObject
{
    Q_OBJECT

private slots:
    void knownDigests_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("digest");
        // Reference values from Python's hashlib over the same pattern.
        QTest::newRow("0 bytes") << 0 << emptyDigest;
        QTest::newRow("4096 bytes, one whole block")
            << 4096
            << QByteArray("d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca");
        QTest::newRow("4097 bytes, one byte past a block")
            << 4097
            << QByteArray("a16560d668b843fb3be99ace41dbd18471f342bd3255a1d21204b35e43f74436");
        QTest::newRow("8192 bytes")
            << 8192
            << QByteArray("25df2449b2e5a35fea14e02a7158e283801a1069c9f84631b9a9dacb2f809a7f");
        // 3145729 bytes, so one byte is left over after three full MiB.
        QTest::newRow("3 MiB + 1, past the stream buffer")
            << 3 * 1024 * 1024 + 1
            << QByteArray("fc66cb381d8de4396b685896bfef3b1811ca920b052873bea5227a354fd64f37");
    }

    void knownDigests()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, digest);
        QVERIFY(writeTestFile("file.bin", pattern(size)));
        QCOMPARE(digestOf("file.bin"), digest);

        // A check that always says no must not change the digest, only add the outcome.
        const FileDigestResult checked = fileDigest("file.bin", [] { return false; });
        QCOMPARE(checked.outcome, DigestOutcome::Complete);
        QCOMPARE(QByteArray::fromStdString(checked.digest), digest);
    }

    void binaryModeAndPaths()
    {
        // CR LF and a Ctrl-Z stay as they are; a nested relative path works.
        QVERIFY(QDir().mkpath("sub/dir"));
        QVERIFY(writeTestFile("sub/dir/text.txt", "a\r\nb\x1a\n"));
        // Hashed in memory from the same literal, so a byte altered or cut while reading the file
        // would show.
        const QByteArray expected =
            QCryptographicHash::hash("a\r\nb\x1a\n", QCryptographicHash::Sha256).toHex();
        QCOMPARE(digestOf("sub/dir/text.txt"), expected);
    }

    void unreadableReadsAsNoBytes()
    {
        QCOMPARE(digestOf("no-such-file.bin"), emptyDigest);
        // An empty check is allowed and means that nobody asks for a stop.
        QCOMPARE(fileDigest("no-such-file.bin", {}).outcome, DigestOutcome::Unreadable);

        QVERIFY(QDir().mkdir("folder"));
        QCOMPARE(digestOf("folder"), emptyDigest);
        const FileDigestResult folder = fileDigest("folder", {});
        QCOMPARE(folder.outcome, DigestOutcome::Unreadable);
        QCOMPARE(QByteArray::fromStdString(folder.digest), emptyDigest);
    }

    void unreadablePermissions()
    {
        // Permission bits do not hold root back, so the file would be readable after all.
        if (geteuid() == 0)
            QSKIP("root reads files whatever their permission bits");
        QVERIFY(writeTestFile("locked.bin", "content"));
        QVERIFY(QFile::setPermissions("locked.bin", QFileDevice::Permissions()));
        QCOMPARE(digestOf("locked.bin"), emptyDigest);
        QCOMPARE(fileDigest("locked.bin", {}).outcome, DigestOutcome::Unreadable);
    }

    void stopBeforeStart()
    {
        QVERIFY(writeTestFile("file.bin", pattern(4096)));
        int calls = 0;
        // True on the very first call. The count of 1 shows that the check is asked before any
        // hashing is finished and not asked again after its yes.
        const FileDigestResult result = fileDigest("file.bin", [&] { return ++calls > 0; });
        QCOMPARE(result.outcome, DigestOutcome::Stopped);
        QVERIFY(result.digest.empty());
        QCOMPARE(calls, 1);
    }

    void stopWhileHashing()
    {
        // A stop is seen within the file, not only once it is done...
        QVERIFY(writeTestFile("big.bin", pattern(3 * 1024 * 1024 + 1)));
        int calls = 0;
        // The first question is answered with no, so hashing gets under way; the second one stops
        // it.
        const FileDigestResult stopped = fileDigest("big.bin", [&] { return ++calls == 2; });
        QCOMPARE(stopped.outcome, DigestOutcome::Stopped);
        QVERIFY(stopped.digest.empty());
        QCOMPARE(calls, 2);

        // ...and asked about once per MiB: not per 4 KiB block, since the
        // worker's check takes a lock.
        calls = 0;
        // Never true, so this only counts. Once per MiB gives a handful of calls for this file,
        // while once per 4 KiB block would give 769.
        const FileDigestResult whole = fileDigest("big.bin", [&] { return ++calls < 0; });
        QCOMPARE(whole.outcome, DigestOutcome::Complete);
        QVERIFY2(calls >= 3 && calls <= 8, qPrintable(QString::number(calls)));
    }
};

PATCHER_TEST_CLASS(tst_filedigest)
#include "tst_filedigest.moc"
