#include <QtTest>

#include "tests/support/testregistry.h"
#include "transfer/ratetext.h"

// The rate text: average speed over the whole file, units in powers of two,
// and a number short enough for the window's narrow rate label.
class tst_ratetext : public QObject
{
    Q_OBJECT

private slots:
    void rateText_data();
    void rateText();
    void numberStaysShort();
};

void tst_ratetext::rateText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing yet") << qint64(0) << qint64(500) << "0.0 bytes/sec";
    QTest::newRow("1023 B/s stays in bytes") << qint64(1023) << qint64(1000) << "1023 bytes/sec";
    QTest::newRow("1024 B/s is 1 kB/s") << qint64(1024) << qint64(1000) << "1.0 kB/s";
    QTest::newRow("fraction cut, not rounded") << qint64(1535) << qint64(1000) << "1.4 kB/s";
    QTest::newRow("1048575 B/s still kB/s") << qint64(1048575) << qint64(1000) << "1023 kB/s";
    QTest::newRow("1048576 B/s is 1 MB/s") << qint64(1048576) << qint64(1000) << "1.0 MB/s";
    QTest::newRow("average over the file") << qint64(10 * 1048576) << qint64(4000) << "2.5 MB/s";
    QTest::newRow("fast link") << qint64(700) * 1048576 << qint64(1000) << "700 MB/s";
    QTest::newRow("product before division") << qint64(3) << qint64(7) << "428 bytes/sec";
    QTest::newRow("beyond 32 bits") << qint64(5) * 1024 * 1048576 << qint64(20000) << "256 MB/s";
    // First millisecond: bytes / 0 is infinite, 0 / 0 is not a number; both
    // land in MB/s, and neither is shown as a number.
    QTest::newRow("0 ms with bytes") << qint64(16384) << qint64(0) << "-- MB/s";
    QTest::newRow("0 ms without bytes") << qint64(0) << qint64(0) << "-- MB/s";
}

void tst_ratetext::rateText()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, ms);
    QFETCH(QString, expected);
    QCOMPARE(::rateText(bytes, ms), expected);
}

void tst_ratetext::numberStaysShort()
{
    // Below 10000 MB/s, far beyond any link, the number keeps to four
    // characters, so "1023 bytes/sec" is the longest text.
    const double fastest = 9999.0 * 1048576;
    int longest = 0;
    for (qint64 ms = 1; ms <= 100000; ms *= 3) {
        for (qint64 bytes = 0; double(bytes) * 1000 / double(ms) < fastest; bytes = bytes * 5 + 1) {
            const QString text = ::rateText(bytes, ms);
            const QString number = text.section(QLatin1Char(' '), 0, 0);
            QVERIFY2(number.size() <= 4, qPrintable(text));
            longest = qMax(longest, text.size());
        }
    }
    QCOMPARE(longest, 14);
}

PATCHER_TEST_CLASS(tst_ratetext)
#include "tst_ratetext.moc"
