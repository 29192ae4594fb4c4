/*
 * Checks the conversions between a path as listed, the URL path sent for it and the local file
 * name. readings() takes a row of bytes, compares both readings, then feeds the URL back in,
 * directly and by way of QUrl, to see that it leads to the same local name. everyByte() does this
 * round for nearly the whole byte range at once, and listedForm() goes the other way, from a local
 * name to the list field and back. The cases share no state.
 */
#include <QtTest>

#include <string>

#include "tests/support/testregistry.h"
#include "verify/urlpath.h"

// A listed path has two readings: the local file (escapes decoded once) and
// the URL (escapes kept, only what would change the URL escaped). The
// downloader decodes the URL's path once, so both must lead to one file.
class tst_urlpath : public QObject
{
    Q_OBJECT

private slots:
    void readings_data()
    {
        // The columns are bytes and not QString, because some rows hold bytes that are no UTF-8,
        // and one holds a NUL.
        QTest::addColumn<QByteArray>("listed");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("local");

        QTest::newRow("unreserved only: as ever")
            << QByteArray("data/maps/Town_01-v2.~dat") << QByteArray("data/maps/Town_01-v2.~dat")
            << QByteArray("data/maps/Town_01-v2.~dat");
        QTest::newRow("escaped blank") << QByteArray("Corvan2%20-%20Autopatcher.exe")
                                       << QByteArray("Corvan2%20-%20Autopatcher.exe")
                                       << QByteArray("Corvan2 - Autopatcher.exe");
        QTest::newRow("escape of a letter")
            << QByteArray("%41.dat") << QByteArray("%41.dat") << QByteArray("A.dat");
        QTest::newRow("lowercase hex kept")
            << QByteArray("caf%c3%a9") << QByteArray("caf%c3%a9") << QByteArray("caf\xC3\xA9");
        // %25 gives "%", and the "41" after it is not looked at again: the result is "100%41" and
        // not "100A".
        QTest::newRow("decoded once only")
            << QByteArray("100%2541") << QByteArray("100%2541") << QByteArray("100%41");
        // A percent sign without two hex digits behind it stands for itself, so the URL has to
        // spell it %25 to keep that reading.
        QTest::newRow("percent alone")
            << QByteArray("50%.txt") << QByteArray("50%25.txt") << QByteArray("50%.txt");
        // The text ends after one digit. In the URL, a%254 decodes to "%" followed by a plain 4,
        // which is "a%4" again.
        QTest::newRow("percent, one digit")
            << QByteArray("a%4") << QByteArray("a%254") << QByteArray("a%4");
        QTest::newRow("percent, no hex")
            << QByteArray("%zz%g1") << QByteArray("%25zz%25g1") << QByteArray("%zz%g1");
        // Left as it is, the mark would start the fragment and the URL's path would end at "a".
        QTest::newRow("fragment mark")
            << QByteArray("a#1.dat") << QByteArray("a%231.dat") << QByteArray("a#1.dat");
        QTest::newRow("query mark")
            << QByteArray("why?.txt") << QByteArray("why%3F.txt") << QByteArray("why?.txt");
        QTest::newRow("path characters stay")
            << QByteArray("x(1).dat") << QByteArray("x(1).dat") << QByteArray("x(1).dat");
        QTest::newRow("plus stays")
            << QByteArray("p+q.dat") << QByteArray("p+q.dat") << QByteArray("p+q.dat");
        QTest::newRow("every sub-delimiter")
            << QByteArray("a;b=c&d,e'(f)!*$@:") << QByteArray("a;b=c&d,e'(f)!*$@:")
            << QByteArray("a;b=c&d,e'(f)!*$@:");
        QTest::newRow("what changes a URL")
            << QByteArray("\"<>[]^`{|}") << QByteArray("%22%3C%3E%5B%5D%5E%60%7B%7C%7D")
            << QByteArray("\"<>[]^`{|}");
        // The literals are split because a \x escape takes in every hex digit that follows: the
        // "d" of "dte" would become part of \xA4.
        QTest::newRow("UTF-8") << QByteArray("karte/st\xC3\xA4"
                                             "dte.dat")
                               << QByteArray("karte/st%C3%A4dte.dat")
                               << QByteArray("karte/st\xC3\xA4"
                                             "dte.dat");
        QTest::newRow("byte that is no UTF-8")
            << QByteArray("\xFF.bin") << QByteArray("%FF.bin") << QByteArray("\xFF.bin");
        // The local reading turns a backslash into a slash, also when it arrives as %5C, so the
        // change applies to decoded text.
        QTest::newRow("backslash: a separator locally")
            << QByteArray("sub\\f.dat") << QByteArray("sub%5Cf.dat") << QByteArray("sub/f.dat");
        QTest::newRow("escaped slash: a separator")
            << QByteArray("a%2Fb.dat") << QByteArray("a%2Fb.dat") << QByteArray("a/b.dat");
        // localPathOf() does not resolve or refuse "..": whoever uses the result still has to
        // check it.
        QTest::newRow("escaped dots: a real ..")
            << QByteArray("%2E%2E/x") << QByteArray("%2E%2E/x") << QByteArray("../x");
        QTest::newRow("dot level dropped")
            << QByteArray("data/./big.bin") << QByteArray("data/./big.bin")
            << QByteArray("data/big.bin");
        QTest::newRow("empty level dropped")
            << QByteArray("data//big.bin") << QByteArray("data//big.bin")
            << QByteArray("data/big.bin");
        // Levels are judged after decoding: %2E is a dot level like a plain one.
        QTest::newRow("escaped dot level dropped")
            << QByteArray("%2E/a") << QByteArray("%2E/a") << QByteArray("a");
        // An empty level inside a path is dropped, but the leading slash must survive, or "/etc"
        // would pass for the relative name "etc".
        QTest::newRow("leading slash stays, to be refused")
            << QByteArray("%2Fetc") << QByteArray("%2Fetc") << QByteArray("/etc");
        QTest::newRow("trailing slash stays: a folder")
            << QByteArray("data/") << QByteArray("data/") << QByteArray("data/");
        // With its one level dropped nothing is left, so an empty result means that no file is
        // named.
        QTest::newRow("only a dot: no file") << QByteArray(".") << QByteArray(".") << QByteArray();
        // The length is given because the constructor would otherwise stop at the NUL and keep
        // just "a".
        QTest::newRow("escaped NUL")
            << QByteArray("a%00b") << QByteArray("a%00b") << QByteArray("a\0b", 3);
    }

    void readings()
    {
        QFETCH(QByteArray, listed);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, local);
        const std::string sent = urlPathOf(listed.toStdString());
        QCOMPARE(QByteArray::fromStdString(sent), url);
        QCOMPARE(QByteArray::fromStdString(localPathOf(listed.toStdString())), local);
        // What the downloader does with the URL it was given.
        QCOMPARE(QByteArray::fromStdString(localPathOf(sent)), local);
        // QUrl sends it as it stands: nothing re-encoded or cut off.
        const QUrl parsed = QUrl::fromEncoded("http://127.0.0.1/" + url, QUrl::TolerantMode);
        // path() leaves out query and fragment, so an unescaped "?" or "#" would shorten the
        // result. mid(1) takes off the slash that separates host and path.
        QCOMPARE(QByteArray::fromStdString(
                     localPathOf(parsed.path(QUrl::FullyEncoded).toLatin1().mid(1).toStdString())),
                 local);
        // And the console line shows it as sent, "x(1).dat" included.
        if (!url.contains('%'))
            QCOMPARE(parsed.toEncoded(), "http://127.0.0.1/" + url);
    }

    // Every byte: the URL is printable ASCII and leads back to the same file.
    void everyByte()
    {
        std::string all;
        // Slash and backslash are left out as separators, and NUL by starting at 1, which leaves
        // 253 bytes in one path level. "%" is followed by "&" here, so it counts as a lone percent
        // sign.
        for (int c = 1; c < 256; ++c) {
            if (c != '/' && c != '\\')
                all += char(c);
        }
        const std::string url = urlPathOf(all);
        QCOMPARE(localPathOf(url), localPathOf(all));
        // Allows 0x21 to 0x7e. Bytes from 0x80 up fail whether char is signed, and they are
        // negative, or not.
        for (const char c : url)
            QVERIFY2(c > 0x20 && c < 0x7f, qPrintable(QString::number(int(c))));
    }

    // What make writes: the list field reads back as the file's own name.
    void listedForm_data()
    {
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("listed");

        QTest::newRow("plain") << QByteArray("data/a.dat") << QByteArray("data/a.dat");
        QTest::newRow("blanks") << QByteArray("Corvan2 - Autopatcher.exe")
                                << QByteArray("Corvan2%20-%20Autopatcher.exe");
        // Here each "%" is escaped, with or without hex digits behind it: "%41" left alone would
        // read back as "A".
        QTest::newRow("percent, with or without hex")
            << QByteArray("%41 50%.txt") << QByteArray("%2541%2050%25.txt");
        QTest::newRow("tab and control") << QByteArray("a\tb\x01\x7f") << QByteArray("a%09b%01%7F");
        // "#" and "?" have no special meaning in the list. urlPathOf() escapes them when the URL
        // is made.
        QTest::newRow("URL characters stay as they are")
            << QByteArray("a#1?(2)+.dat") << QByteArray("a#1?(2)+.dat");
        QTest::newRow("UTF-8 stays")
            << QByteArray("\xC3\xA9t\xC3\xA9") << QByteArray("\xC3\xA9t\xC3\xA9");
    }

    void listedForm()
    {
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, listed);
        QCOMPARE(QByteArray::fromStdString(listedPathFor(local.toStdString())), listed);
        // The way back gives the exact name because no row holds a backslash, a dot level or an
        // empty level, which localPathOf() would change.
        QCOMPARE(QByteArray::fromStdString(localPathOf(listed.toStdString())), local);
    }
};

PATCHER_TEST_CLASS(tst_urlpath)
#include "tst_urlpath.moc"
