#include <QtTest>

#include <string>

#include "tests/support/testregistry.h"
#include "verify/urlpath.h"

// A listed path goes to the server percent-encoded and comes back to the
// downloader decoded: both ways must give the listed bytes again.
class tst_urlpath : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("encoded");

        QTest::newRow("unreserved only: as today")
            << QByteArray("data/maps/Town_01-v2.~dat") << QByteArray("data/maps/Town_01-v2.~dat");
        QTest::newRow("fragment mark") << QByteArray("a#1.dat") << QByteArray("a%231.dat");
        QTest::newRow("query mark") << QByteArray("why?.txt") << QByteArray("why%3F.txt");
        QTest::newRow("percent alone") << QByteArray("50%.txt") << QByteArray("50%25.txt");
        QTest::newRow("an escape as a name") << QByteArray("%41.dat") << QByteArray("%2541.dat");
        QTest::newRow("blank and plus") << QByteArray("my file+1") << QByteArray("my%20file%2B1");
        QTest::newRow("UTF-8") << QByteArray("karte/st\xC3\xA4"
                                             "dte.dat")
                               << QByteArray("karte/st%C3%A4dte.dat");
        QTest::newRow("byte that is no UTF-8") << QByteArray("\xFF.bin") << QByteArray("%FF.bin");
        QTest::newRow("backslash stays a byte")
            << QByteArray("sub\\f.dat") << QByteArray("sub%5Cf.dat");
        QTest::newRow("sub-delimiters") << QByteArray("a;b=c&d,e'(f)!*$@:")
                                        << QByteArray("a%3Bb%3Dc%26d%2Ce%27%28f%29%21%2A%24%40%3A");
    }

    void roundTrip()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, encoded);
        const std::string out = percentEncodedPath(path.toStdString());
        QCOMPARE(QByteArray::fromStdString(out), encoded);
        QCOMPARE(QByteArray::fromStdString(percentDecodedPath(out)), path);
        // What QUrl sends must be exactly what was encoded: nothing it would
        // re-encode or cut off.
        const QUrl url(QStringLiteral("http://127.0.0.1/") + QString::fromLatin1(encoded));
        QCOMPARE(url.path(QUrl::FullyEncoded).toLatin1(), "/" + encoded);
    }

    void everyByteRoundTrips()
    {
        std::string all;
        for (int c = 1; c < 256; ++c)
            all += char(c);
        const std::string encoded = percentEncodedPath(all);
        QCOMPARE(percentDecodedPath(encoded), all);
        for (const char c : encoded)
            QVERIFY2(c > 0x20 && c < 0x7f, qPrintable(QString::number(int(c))));
    }

    void lenientDecoding_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("decoded");
        QTest::newRow("lowercase hex") << QByteArray("%c3%a9") << QByteArray("\xC3\xA9");
        QTest::newRow("percent at the end") << QByteArray("a%") << QByteArray("a%");
        QTest::newRow("one digit at the end") << QByteArray("a%4") << QByteArray("a%4");
        QTest::newRow("no hex digits") << QByteArray("%zz%g1") << QByteArray("%zz%g1");
        QTest::newRow("decoded once only") << QByteArray("%2541") << QByteArray("%41");
    }

    void lenientDecoding()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, decoded);
        QCOMPARE(QByteArray::fromStdString(percentDecodedPath(input.toStdString())), decoded);
    }
};

PATCHER_TEST_CLASS(tst_urlpath)
#include "tst_urlpath.moc"
