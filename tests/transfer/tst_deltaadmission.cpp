// The queue builds at most two files from their installed versions at once,
// however many big files change together: the others wait their turn and
// every file still ends right, reported in list order.
#include <QSignalSpy>
#include <QtTest>

#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/chunkindexof.h"
#include "tests/transfer/transfertestsupport.h"
#include "transfer/downloadqueue.h"
#include "verify/chunker.h"
#include "verify/chunkindex.h"

namespace {

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

// Long enough for every delta that is let in to overlap the others.
constexpr int answerDelayMs = 300;

// One big file of a run: old is what lies installed, fresh is what the server offers, and digest
// is the hex SHA-256 of fresh, used both to find the chunk index and to check the result.
struct Pack
{
    QString name;
    QByteArray old;
    QByteArray fresh;
    QByteArray digest;
};

} // namespace

class tst_deltaadmission : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearCurrentDirectory(); }

    void twoDeltasAtOnce_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<int>("mostAtOnce");

        // Both rows allow more transfers in flight than 2, so the expected 2 can only come from
        // the limit on deltas.
        QTest::newRow("five changed packs, eight in flight") << 5 << 8 << 2;
        QTest::newRow("three changed packs, three in flight") << 3 << 3 << 2;
    }

    void twoDeltasAtOnce()
    {
        QFETCH(int, files);
        QFETCH(int, inFlight);
        QFETCH(int, mostAtOnce);

        // Each delta asks one thing at a time (its index, then its range),
        // each answer delayed: the server's most requests at once are the
        // most deltas at once.
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        QVector<Pack> packs;
        std::vector<DownloadQueue::Entry> entries;
        for (int i = 0; i < files; ++i) {
            Pack pack;
            pack.name = QStringLiteral("pack%1.pak").arg(i);
            // The seeds 10 to 14 and 50 to 54 do not meet, so every pack has its own content and a
            // mix-up between files shows.
            pack.old = randomBytes(deltaPackSize, std::uint64_t(10 + i));
            pack.fresh = pack.old;
            // Swaps 70000 bytes, starting 3 bytes past the 4 MiB mark, for others of the same
            // number. The size stays at 9 MiB and all the rest can be reused from the installed
            // file.
            pack.fresh.replace(4 * 1024 * 1024 + 3, 70000,
                               randomBytes(70000, std::uint64_t(50 + i)));
            // Taken after the replacement, because it has to name the new content.
            pack.digest = sha256Hex(pack.fresh);
            QVERIFY(writeTestFile(pack.name, pack.old));
            const QByteArray indexTarget =
                '/' + QByteArray::fromStdString(ChunkIndex::pathFor(pack.digest.toStdString()));
            Script index = ScriptedHttpServer::response(200, chunkIndexBytesOf(pack.fresh));
            index.prepend(Step::wait(answerDelayMs));
            server.setRoute(indexTarget, index);
            server.setRoute(
                '/' + pack.name.toLatin1(),
                {Step::wait(answerDelayMs), Step::ranged(pack.fresh, {"ETag: \"v2\""})});

            DownloadQueue::Entry entry;
            entry.url = QUrl(server.baseUrl() + pack.name);
            entry.localPath = pack.name;
            entry.localFile = pack.name.toStdString();
            // The route needs its leading slash, but baseUrl() already ends in one, so it is
            // dropped here.
            entry.chunkIndexUrl = QUrl(server.baseUrl() + QString::fromLatin1(indexTarget.mid(1)));
            entry.listedDigest = pack.digest.toStdString();
            const std::string listed = entry.listedDigest;
            // The digest is captured by value: the check is called long after this loop's
            // variables are gone.
            entry.checkBody = [listed](const std::string &body) {
                return body == listed ? QString() : QStringLiteral("wrong digest");
            };
            entries.push_back(entry);
            packs.append(pack);
        }

        TransferLimits limits;
        limits.inFlight = inFlight;
        // Below the 9 MiB of each pack.
        limits.resumeThreshold = 8 * 1024 * 1024;
        DownloadQueue queue(limits);
        QStringList reported;
        QStringList notes;
        connect(&queue, &DownloadQueue::entryReported, this,
                [&](const DownloadQueue::Entry &entry, const TransferResult &result) {
                    reported << entry.localPath;
                    QVERIFY2(result.succeeded(), qPrintable(result.errorString));
                    notes << result.note;
                });
        QSignalSpy drained(&queue, &DownloadQueue::drained);
        queue.append(entries);
        QVERIFY(drained.wait(60000));

        QStringList inOrder;
        for (const Pack &pack : std::as_const(packs))
            inOrder << pack.name;
        // The deltas overlap, yet the reports must follow the order of the list.
        QCOMPARE(reported, inOrder);
        for (int i = 0; i < files; ++i) {
            // The note shows that the file was built from its installed version; equal bytes alone
            // would also result from a whole download.
            QVERIFY2(notes[i].startsWith(QLatin1String("Reused ")), qPrintable(notes[i]));
            QVERIFY(readTestFile(packs[i].name) == packs[i].fresh);
        }
        // One request for the index and one for the range: 10 for five packs. A retry or a whole
        // download would add to that.
        QCOMPARE(server.requests().size(), 2 * files);
        // Compared for equality: 3 would mean the limit is broken, and 1 that the deltas ran one
        // after another.
        QCOMPARE(server.maxConcurrentRequests(), mostAtOnce);
    }
};

PATCHER_TEST_CLASS(tst_deltaadmission)
#include "tst_deltaadmission.moc"
