/*
 * Runs RangeRequest against live local servers and checks how a request ends and which bytes it
 * hands over. One test sends exact ranges to an nginx server; the other makes looks at a scripted
 * server that can cut, stall or stream without end. Rows from each _data function feed the test of
 * the same name, which starts one request and waits for its finished signal. The signal's End
 * carries the verdict, and the body or the Seen record is then taken from the request itself.
 */
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "transfer/rangerequest.h"

namespace {

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;
using Action = RangeRequest::Action;

// The length, 1048579, is odd on purpose of the bounds below: rows slice this array for their
// expected bytes and use its size as a cap.
const QByteArray servedFile = randomBytes(1024 * 1024 + 3, 11);
const QByteArray servedETag = "\"v1\"";

} // namespace

// Lets Action be a test data column and be read back with QFETCH. The macro has to stand outside
// any namespace and before the first use of the type.
Q_DECLARE_METATYPE(RangeRequest::Action)

class tst_rangerequest : public QObject
{
    Q_OBJECT

private slots:
    // A range arrives in many pieces (Qt hands on at most 256 KiB at a time);
    // its body is exactly its bytes, in one buffer of exactly its length:
    // several ranges of up to 16 MiB are held at once.
    void rangeBodyTakesItsLengthOnly_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");

        QTest::newRow("one byte") << qint64(5) << qint64(1);
        // 3145735 bytes are twelve pieces of 256 KiB and 7 bytes more, so at least 13 pieces must
        // be joined.
        QTest::newRow("many pieces") << qint64(4097) << qint64(3 * 1024 * 1024 + 7);
        // 1 + 4194303 = 4194304, the file's size: the range ends with the last byte.
        QTest::newRow("to the file's end") << qint64(1) << qint64(4 * 1024 * 1024 - 1);
    }
    void rangeBodyTakesItsLengthOnly()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);

        QByteArray file(4 * 1024 * 1024, Qt::Uninitialized);
        // The quotient shifts the pattern by one in each 4 KiB block: byte 0 is 0, byte 4096 is 1.
        // A piece put one block off would therefore differ. The pattern repeats only after 1 MiB.
        for (int i = 0; i < file.size(); ++i)
            file[i] = char(i * 7 + i / 4096);
        NginxServer server;
        QVERIFY(server.writeFile(QStringLiteral("big.bin"), file));
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        // Declared before the request that points to it, and so destroyed after it.
        QNetworkAccessManager network;
        RangeRequest request(TransferLimits(), &network);
        QSignalSpy finished(&request, &RangeRequest::finished);
        HttpAnswer::RangeAsk ask;
        ask.offset = offset;
        ask.length = length;
        ask.fileSize = file.size();
        request.send(QUrl(server.baseUrl() + QStringLiteral("big.bin")), ask, length);
        QVERIFY(finished.wait(30000));

        const auto end = finished.at(0).at(0).value<RangeRequest::End>();
        QCOMPARE(end.action, RangeRequest::Action::Accept);
        QCOMPARE(end.httpStatus, 206);
        const QByteArray body = request.takeBody();
        QVERIFY(body == file.mid(int(offset), int(length)));
        // Capacity, not size, which the line above has settled: a buffer grown piece by piece
        // could keep spare room.
        QCOMPARE(qint64(body.capacity()), length);
    }

    // A look takes the answer as it came, whatever its status, for a caller
    // that judges it by itself. read: the bytes it must have read, hashed
    // and kept up to keepBytes; null where a cap cut it at a point that
    // depends on how the bytes arrived.
    void lookTakesTheAnswerAsItCame_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("head");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<QByteArray>("ifRange");
        QTest::addColumn<qint64>("keepBytes");
        QTest::addColumn<qint64>("readCap");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<bool>("stalled");

        const Script served{Step::served(servedFile, {"ETag: " + servedETag})};
        // Null, unlike QByteArray(""). As a header it means not sent; as read it means the count
        // is not fixed. An empty but non-null read demands exactly zero bytes.
        const QByteArray none;
        const qint64 all = -1;
        QTest::newRow("HEAD: the head alone")
            << served << true << none << none << qint64(100) << qint64(0) << Action::Accept << 200
            << QByteArray("") << false;
        QTest::newRow("GET: hashed whole, its first bytes kept")
            << served << false << none << none << qint64(1000) << all << Action::Accept << 200
            << servedFile << false;
        QTest::newRow("an open range")
            << served << false << QByteArray("bytes=1000-") << none << qint64(0) << all
            << Action::Accept << 206 << servedFile.mid(1000) << false;
        QTest::newRow("an open range, If-Range its ETag")
            << served << false << QByteArray("bytes=1000-") << servedETag << qint64(0) << all
            << Action::Accept << 206 << servedFile.mid(1000) << false;
        // The served ETag is "v1", so the condition fails and the range is ignored: status 200
        // from byte 0, not 206.
        QTest::newRow("an open range, If-Range outdated: the whole file")
            << served << false << QByteArray("bytes=1000-") << QByteArray("\"v0\"") << qint64(0)
            << all << Action::Accept << 200 << servedFile << false;
        QTest::newRow("an error status, not judged")
            << ScriptedHttpServer::response(404, "not here\n") << false << none << none
            << qint64(64) << all << Action::Accept << 404 << QByteArray("not here\n") << false;
        QTest::newRow("a body as long as readCap")
            << served << false << none << none << qint64(0) << qint64(servedFile.size())
            << Action::Accept << 200 << servedFile << false;
        // With the row above this pins the limit: a cap of 1048579 accepts the file, 1048578
        // refuses it.
        QTest::newRow("a body longer than readCap")
            << served << false << none << none << qint64(100) << qint64(servedFile.size() - 1)
            << Action::Refuse << 200 << none << false;
        // 64 repeats of 64 KiB fill the 4 MiB cap; only the cap can end this body.
        QTest::newRow("an endless body")
            << Script{Step::send(ScriptedHttpServer::head(200)),
                      Step::repeat(randomBytes(64 * 1024, 5))}
            << false << none << none << qint64(100) << qint64(4 * 1024 * 1024) << Action::Refuse
            << 200 << none << false;
        // The range starts at 1048579, one past the last byte's offset, hence the 416.
        QTest::newRow("a 416 with an endless body")
            << Script{Step::served(servedFile, {}, Step::EndlessAfter416)} << false
            << "bytes=" + QByteArray::number(servedFile.size()) + '-' << none << qint64(0)
            << qint64(64 * 1024) << Action::Refuse << 416 << none << false;
        QTest::newRow("cut short")
            << Script{Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100"})),
                      Step::send(QByteArray(40, 'x')), Step::close()}
            << false << none << none << qint64(100) << all << Action::Interrupt << 200
            << QByteArray(40, 'x') << false;
        // The server stays silent for 20 s, far beyond the 1 s stall timeout set in the test, so
        // the request itself must give up.
        QTest::newRow("silent after some bytes")
            << Script{Step::send(ScriptedHttpServer::head(200, {"Content-Length: 100"})),
                      Step::send(QByteArray(10, 'x')), Step::wait(20000)}
            << false << none << none << qint64(100) << all << Action::Interrupt << 200
            << QByteArray(10, 'x') << true;
        QTest::newRow("no answer") << Script{Step::close()} << false << none << none << qint64(0)
                                   << all << Action::Interrupt << 0 << QByteArray("") << false;
    }
    void lookTakesTheAnswerAsItCame()
    {
        QFETCH(Script, script);
        QFETCH(bool, head);
        QFETCH(QByteArray, range);
        QFETCH(QByteArray, ifRange);
        QFETCH(qint64, keepBytes);
        QFETCH(qint64, readCap);
        QFETCH(Action, action);
        QFETCH(int, status);
        QFETCH(QByteArray, read);
        QFETCH(bool, stalled);

        ScriptedHttpServer server;
        server.setRoute("/f", script);
        QVERIFY(server.listen());
        QNetworkAccessManager network;
        TransferLimits limits;
        limits.stallTimeoutMs = 1000;
        RangeRequest request(limits, &network);
        QSignalSpy finished(&request, &RangeRequest::finished);
        RangeRequest::Look look;
        look.head = head;
        if (!range.isNull())
            look.headers.append({"Range", range});
        if (!ifRange.isNull())
            look.headers.append({"If-Range", ifRange});
        look.keepBytes = keepBytes;
        look.readCap = readCap;
        request.look(QUrl(server.baseUrl() + QStringLiteral("f")), look);
        QVERIFY(finished.wait(30000));
        // Keeps the event loop running a little longer, so that a second finished signal would be
        // counted.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);

        const auto end = finished.at(0).at(0).value<RangeRequest::End>();
        const RangeRequest::Seen seen = request.takeSeen();
        QVERIFY2(end.action == action, qPrintable(end.cause));
        QCOMPARE(end.httpStatus, status);
        QCOMPARE(seen.answer.status, status);
        QCOMPARE(seen.stalled, stalled);
        QCOMPARE(seen.overRead, action == Action::Refuse);
        if (action == Action::Interrupt)
            QVERIFY(!seen.errorString.isEmpty());
        // The 404 row is accepted and still carries a network error: the status shows in error,
        // not in the action.
        if (action == Action::Accept)
            QCOMPARE(seen.error == QNetworkReply::NoError, status < 400);
        // A HEAD answer has no body but still states the file's length; a missing length becomes
        // -1 and fails.
        if (head)
            QCOMPARE(seen.answer.contentLength.value_or(-1), qint64(servedFile.size()));
        if (read.isNull()) {
            // Cut at the cap: no byte past it read, no more than keepBytes held.
            QVERIFY(seen.bodyBytes <= readCap);
            QVERIFY(seen.body.size() <= keepBytes);
            return;
        }
        // Count and digest cover everything read, the body only its start: with keepBytes 1000,
        // bodyBytes is 1048579 and the body 1000 bytes. A shorter answer, such as the 9 bytes of
        // the 404, is kept whole.
        QCOMPARE(seen.bodyBytes, qint64(read.size()));
        QCOMPARE(QByteArray::fromStdString(seen.digest), sha256Hex(read));
        QVERIFY(seen.body == read.left(int(keepBytes)));
    }
};

PATCHER_TEST_CLASS(tst_rangerequest)
#include "tst_rangerequest.moc"
