/*
 * Holds FolderList to a table of texts and the folder lists they must yield, in order and with
 * duplicates. parse_data() builds the rows, parse() runs the reader on each, and folders() turns
 * the result into a QStringList that QCOMPARE can print. readFile() goes through a real file in
 * the current directory instead, and checks that a missing file reads as an empty list.
 */
#include <QFile>
#include <QtTest>

#include "tests/support/testregistry.h"
#include "verify/folderlist.h"

namespace {

QStringList folders(const FolderList &list)
{
    // Latin-1 maps each byte to one character, so no byte is lost or merged before the comparison.
    QStringList out;
    for (const std::string &folder : list.folders())
        out << QString::fromLatin1(QByteArray::fromStdString(folder));
    return out;
}

} // namespace

class tst_folderlist : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");

        const QStringList three{"data/maps", "data", "data/maps"};
        QTest::newRow("file order, duplicates kept")
            << QByteArray("data/maps\ndata\ndata/maps\n") << three;
        QTest::newRow("CR LF") << QByteArray("data/maps\r\ndata\r\ndata/maps\r\n") << three;
        QTest::newRow("leading blanks, extra fields ignored")
            << QByteArray("  data/maps x\n\tdata\tremark\ndata/maps") << three;
        QTest::newRow("blank line ends the list")
            << QByteArray("data\n\ndata/maps\n") << QStringList{"data"};
        QTest::newRow("white-space line ends the list")
            << QByteArray("data\r\n \r\ndata/maps\r\n") << QStringList{"data"};
        QTest::newRow("empty text") << QByteArray() << QStringList();
        // Seven of the eight lines hold a ".." level, are absolute or name a drive, with either
        // slash; the last shows a backslash turned into a slash.
        QTest::newRow("unsafe folders skipped, reading goes on")
            << QByteArray("..\\up\n../up\n/abs\n\\abs\nC:\\x\nd:y\na/../b\nok\\sub\n")
            << QStringList{"ok/sub"};
        // Read like the files of patchlist.txt, so that a folder with a blank
        // can be listed; the decoded path passes the same safety rules.
        QTest::newRow("escapes decoded once") << QByteArray("my%20maps\n100%25\n50%\n%2541\n")
                                              << QStringList{"my maps", "100%", "50%", "%41"};
        QTest::newRow("unsafe after decoding")
            << QByteArray("%2E%2E\n%2E%2E%2Fup\n%2Fabs\n%43:x\nx%00y\nok\n") << QStringList{"ok"};
        // A line left with no level at all, such as "." or its escaped form, adds no entry.
        QTest::newRow("empty and dot levels dropped")
            << QByteArray("a/./b\na//b\n./a\n.\n%2E\n") << QStringList{"a/b", "a/b", "a"};
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        QCOMPARE(folders(FolderList::parse(std::string_view(text.constData(), text.size()))),
                 expected);
    }

    void readFile()
    {
        QFile file("folders.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a/b/c\r\nd\r\n");
        file.close();
        QCOMPARE(folders(FolderList::readFile("folders.txt")), (QStringList{"a/b/c", "d"}));
        QCOMPARE(folders(FolderList::readFile("no-such-folders.txt")), QStringList());
    }
};

PATCHER_TEST_CLASS(tst_folderlist)
#include "tst_folderlist.moc"
