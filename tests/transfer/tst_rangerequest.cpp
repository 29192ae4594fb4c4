#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include "tests/support/nginxserver.h"
#include "tests/support/testregistry.h"
#include "transfer/rangerequest.h"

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
        QTest::newRow("many pieces") << qint64(4097) << qint64(3 * 1024 * 1024 + 7);
        QTest::newRow("to the file's end") << qint64(1) << qint64(4 * 1024 * 1024 - 1);
    }
    void rangeBodyTakesItsLengthOnly()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);

        QByteArray file(4 * 1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < file.size(); ++i)
            file[i] = char(i * 7 + i / 4096);
        NginxServer server;
        QVERIFY(server.writeFile(QStringLiteral("big.bin"), file));
        QVERIFY2(server.start(), qPrintable(server.errorString()));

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
        QCOMPARE(qint64(body.capacity()), length);
    }
};

PATCHER_TEST_CLASS(tst_rangerequest)
#include "tst_rangerequest.moc"
