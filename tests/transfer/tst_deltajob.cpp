// Which way a transfer job takes for a big file that has a chunk index: the
// part left by an earlier try decides as much as the installed file does.
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include "files/replacementfile.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/chunkindexof.h"
#include "tests/transfer/transfertestsupport.h"
#include "transfer/deltatransfer.h"
#include "transfer/transferjob.h"
#include "verify/chunker.h"
#include "verify/chunkindex.h"

namespace {

// nginx's own validator for a file: "mtime-size" in hex.
QByteArray etagOf(const QString &path)
{
    // The quotes belong to the validator, as in an ETag header. Time and size are read from the
    // file as it lies on disk, so this has to be called after the server's copy was written.
    const QFileInfo info(path);
    return '"' + QByteArray::number(info.lastModified().toSecsSinceEpoch(), 16) + '-' +
           QByteArray::number(info.size(), 16) + '"';
}

// What one row's run left in the access log. The bytes are summed over the pack's requests, so a
// delta made of several ranges gives one total.
struct Logged
{
    int indexRequests = 0;
    QList<int> packStatuses;
    qint64 packBytes = 0;
};

// Splits at single spaces, which in the combined format puts the request path at 6, the status at
// 8 and the body bytes at 9. The quoted request itself fills 5 to 7.
Logged readLog(const QString &path)
{
    Logged logged;
    for (const QByteArray &line : readTestFile(path).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Drops the empty piece after the last newline and keeps the lookups up to index 9 within
        // the list.
        if (fields.size() < 10)
            continue;
        // Counted whatever the status, so asking for an index that isn't there still adds one.
        if (fields[6].startsWith("/corvan2-chunks/"))
            logged.indexRequests += 1;
        if (fields[6] == "/pack.pak") {
            logged.packStatuses << fields[8].toInt();
            logged.packBytes += fields[9].toLongLong();
        }
    }
    return logged;
}

} // namespace

// One nginx and one pair of packs serve all rows. A row differs in what lies in the current folder
// and in whether the index is there; the access log then shows which way the job took.
class tst_deltajob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        oldPack = randomBytes(deltaPackSize, 1);
        newPack = oldPack;
        // As many bytes go in as come out, so both packs have the same size and the bytes after
        // the change keep their offsets.
        newPack.replace(4 * 1024 * 1024 + 3, 70000, randomBytes(70000, 2));
        digest = sha256Hex(newPack);
        // Outside the current folder, which each case clears.
        accessLog = logFolder.filePath(QStringLiteral("access.log"));
        NginxServer::Options options;
        options.extraLocations = QStringLiteral("access_log %1;").arg(accessLog);
        nginx = new NginxServer(options);
        QVERIFY(nginx->writeFile(QStringLiteral("pack.pak"), newPack));
        QVERIFY(nginx->writeFile(QString::fromStdString(ChunkIndex::pathFor(digest.toStdString())),
                                 chunkIndexBytesOf(newPack)));
        QVERIFY2(nginx->start(), qPrintable(nginx->errorString()));
    }

    void cleanupTestCase() { delete nginx; }

    // Runs before each row, so no installed file or kept part of one row decides the way of the
    // next.
    void init() { clearCurrentDirectory(); }

    void choosesTheWay_data()
    {
        // An oldSize or partSize of 0 means that the file isn't made at all.
        QTest::addColumn<int>("oldSize");
        QTest::addColumn<QByteArray>("partNote"); // "etag": nginx's validator
        QTest::addColumn<int>("partSize");
        QTest::addColumn<bool>("indexServed");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("indexRequests");

        const QByteArray deltaNote = QByteArray::fromStdString(
            DeltaTransfer::resumeNoteFor(sha256Hex(newPack).toStdString()));
        QTest::newRow("big old file: the changed bytes")
            << deltaPackSize << QByteArray() << 0 << true << QList<int>{206} << 1;
        QTest::newRow("small old file: whole")
            << 1024 << QByteArray() << 0 << true << QList<int>{200} << 0;
        // 8,388,607 bytes, one less than the resumeThreshold set below. The index isn't even asked
        // for.
        QTest::newRow("old file a byte short of 8 MiB: whole")
            << 8 * 1024 * 1024 - 1 << QByteArray() << 0 << true << QList<int>{200} << 0;
        QTest::newRow("no index: whole, once")
            << deltaPackSize << QByteArray() << 0 << false << QList<int>{200} << 1;
        // The bytes of a whole download are worth more than a scan.
        QTest::newRow("part of a whole download: continued")
            << deltaPackSize << QByteArray("etag") << 5 * 1024 * 1024 << true << QList<int>{206}
            << 0;
        // No server knows a delta part's note as a validator.
        QTest::newRow("delta part, old file gone: whole from the start")
            << 0 << deltaNote << 1024 * 1024 << true << QList<int>{200} << 0;
        QTest::newRow("delta part: continued as a delta")
            << deltaPackSize << deltaNote << 1024 * 1024 << true << QList<int>{206} << 1;
        QTest::newRow("delta part of another version: a new delta")
            << deltaPackSize
            << QByteArray::fromStdString(DeltaTransfer::resumeNoteFor(std::string(64, 'e')))
            << 1024 * 1024 << true << QList<int>{206} << 1;
    }

    void choosesTheWay()
    {
        QFETCH(int, oldSize);
        QFETCH(QByteArray, partNote);
        QFETCH(int, partSize);
        QFETCH(bool, indexServed);
        QFETCH(QList<int>, statuses);
        QFETCH(int, indexRequests);

        if (oldSize > 0)
            QVERIFY(writeTestFile(QStringLiteral("pack.pak"), oldPack.left(oldSize)));
        if (partSize > 0) {
            ReplacementFile part;
            QVERIFY(part.open("pack.pak", true));
            QVERIFY(part.write(newPack.constData(), std::size_t(partSize)));
            // The validator can't stand in the table as a value, because it holds the time at
            // which the server's file was written.
            const QByteArray note =
                partNote == "etag" ? etagOf(nginx->pathOf(QStringLiteral("pack.pak"))) : partNote;
            QVERIFY(part.setResumeNote(note.toStdString()));
            part.keep();
        }
        const QString indexPath =
            nginx->pathOf(QString::fromStdString(ChunkIndex::pathFor(digest.toStdString())));
        if (!indexServed)
            QVERIFY(QFile::rename(indexPath, indexPath + QStringLiteral(".aside")));
        // nginx keeps the log open and appends to it. Emptying the file in place starts the row at
        // zero, while a removed file would go on receiving the lines unseen.
        QVERIFY(QFile(accessLog).resize(0));

        TransferJob::Target target;
        target.url = QUrl(nginx->baseUrl() + QStringLiteral("pack.pak"));
        target.localPath = QStringLiteral("pack.pak");
        target.localFile = "pack.pak";
        target.chunkIndexUrl = QUrl(
            nginx->baseUrl() + QString::fromStdString(ChunkIndex::pathFor(digest.toStdString())));
        target.listedDigest = digest.toStdString();
        const std::string listed = target.listedDigest;
        // Takes its own copy of the digest. The string handed in is compared with the digest
        // itself, and an empty answer means that it matches.
        target.checkBody = [listed](const std::string &body) {
            return body == listed ? QString() : QStringLiteral("wrong digest");
        };
        TransferLimits limits;
        limits.resumeThreshold = 8 * 1024 * 1024;
        QNetworkAccessManager network;
        QThreadPool pool;
        TransferJob job(target, limits, &network, &pool);
        QSignalSpy finished(&job, &TransferJob::finished);
        QVERIFY(job.start());
        QVERIFY(finished.wait(60000));
        pool.waitForDone();
        // Put back before the result is checked, so that a failing check below doesn't take the
        // index from later rows.
        if (!indexServed)
            QVERIFY(QFile::rename(indexPath + QStringLiteral(".aside"), indexPath));

        QVERIFY2(job.result().succeeded(), qPrintable(job.result().errorString));
        QVERIFY(readTestFile(QStringLiteral("pack.pak")) == newPack);
        const Logged logged = readLog(accessLog);
        QCOMPARE(logged.indexRequests, indexRequests);
        // Only the first status is compared, since a delta may ask for more than one range.
        QCOMPARE(logged.packStatuses.mid(0, 1), statuses);
        // A delta fetches its ranges; the others one body.
        if (statuses.first() == 200 || partNote == "etag")
            QCOMPARE(logged.packStatuses.size(), 1);
        if (statuses.first() == 200)
            QCOMPARE(logged.packBytes, qint64(deltaPackSize));
        if (partNote == "etag")
            QCOMPARE(logged.packBytes, qint64(deltaPackSize - partSize));
        // A delta fetches the 70,000 changed bytes and the rest of the chunks they touch. An
        // eighth of the pack leaves room for that but not for a whole download.
        if (indexRequests == 1 && indexServed)
            QVERIFY(logged.packBytes < deltaPackSize / 8);
    }

private:
    QTemporaryDir logFolder;
    NginxServer *nginx = nullptr;
    QString accessLog;
    QByteArray oldPack;
    QByteArray newPack;
    QByteArray digest;
};

PATCHER_TEST_CLASS(tst_deltajob)
#include "tst_deltajob.moc"
