#include <QtTest>

#include <string>

#include <fnmatch.h>

#include "tests/support/testregistry.h"
#include "tools/globpattern.h"

// The --exclude matcher is our own so that the Windows kit, which has no
// fnmatch, leaves out the same paths: each row is also put to fnmatch (no
// flags: "*" crosses "/", a leading "." is no special case, "\" escapes),
// the behaviour the kit had and documents.
class tst_globpattern : public QObject
{
    Q_OBJECT

private slots:
    void matchesAsFnmatch_data();
    void matchesAsFnmatch();
};

void tst_globpattern::matchesAsFnmatch_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("expected");

    QTest::newRow("literal") << QByteArray("logs") << QByteArray("logs") << true;
    QTest::newRow("literal, other name") << QByteArray("logs") << QByteArray("log") << false;
    QTest::newRow("case matters") << QByteArray("Thumbs.db") << QByteArray("thumbs.db") << false;
    QTest::newRow("star suffix") << QByteArray("*.log") << QByteArray("debug.log") << true;
    QTest::newRow("star crosses slash") << QByteArray("*.log") << QByteArray("a/b/c.log") << true;
    QTest::newRow("star inside") << QByteArray("tools/*") << QByteArray("tools/x/y.sh") << true;
    QTest::newRow("star empty") << QByteArray("a*b") << QByteArray("ab") << true;
    QTest::newRow("star backtracks") << QByteArray("*a*b") << QByteArray("xaxxbab") << true;
    QTest::newRow("star, tail missing") << QByteArray("*.log") << QByteArray("debug.lo") << false;
    QTest::newRow("only stars") << QByteArray("**") << QByteArray("") << true;
    QTest::newRow("leading dot") << QByteArray("*rc") << QByteArray(".bashrc") << true;
    QTest::newRow("question") << QByteArray("save?.dat") << QByteArray("save1.dat") << true;
    QTest::newRow("question needs one")
        << QByteArray("save?.dat") << QByteArray("save.dat") << false;
    QTest::newRow("question crosses slash") << QByteArray("a?b") << QByteArray("a/b") << true;
    QTest::newRow("set") << QByteArray("[abc].txt") << QByteArray("b.txt") << true;
    QTest::newRow("set, no member") << QByteArray("[abc].txt") << QByteArray("d.txt") << false;
    QTest::newRow("range") << QByteArray("map[0-9]") << QByteArray("map7") << true;
    QTest::newRow("range, outside") << QByteArray("map[0-9]") << QByteArray("mapx") << false;
    QTest::newRow("negated !") << QByteArray("[!a]*") << QByteArray("b.log") << true;
    QTest::newRow("negated ^") << QByteArray("[^a]*") << QByteArray("a.log") << false;
    QTest::newRow("] first in set") << QByteArray("[]x]") << QByteArray("]") << true;
    QTest::newRow("dash last in set") << QByteArray("[a-]") << QByteArray("-") << true;
    QTest::newRow("class") << QByteArray("v[[:digit:]]") << QByteArray("v3") << true;
    QTest::newRow("class, no member") << QByteArray("v[[:digit:]]") << QByteArray("vx") << false;
    QTest::newRow("unclosed bracket is literal") << QByteArray("a[b") << QByteArray("a[b") << true;
    QTest::newRow("escaped star") << QByteArray("a\\*") << QByteArray("a*") << true;
    QTest::newRow("escaped star is no star") << QByteArray("a\\*") << QByteArray("ab") << false;
    QTest::newRow("escaped bracket") << QByteArray("\\[x]") << QByteArray("[x]") << true;
    QTest::newRow("space in name")
        << QByteArray("Corvan2 - *.exe") << QByteArray("Corvan2 - Autopatcher.exe") << true;
    QTest::newRow("UTF-8 bytes") << QByteArray("caf\xc3\xa9*") << QByteArray("caf\xc3\xa9.txt")
                                 << true;
    QTest::newRow("longer text") << QByteArray("abc") << QByteArray("abcd") << false;
    QTest::newRow("longer pattern") << QByteArray("abcd") << QByteArray("abc") << false;
}

void tst_globpattern::matchesAsFnmatch()
{
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, text);
    QFETCH(bool, expected);
    QCOMPARE(fnmatch(pattern.constData(), text.constData(), 0) == 0, expected);
    QCOMPARE(globMatches(pattern.toStdString(), text.toStdString()), expected);
}

PATCHER_TEST_CLASS(tst_globpattern)
#include "tst_globpattern.moc"
