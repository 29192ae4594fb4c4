/*
 * Feeds patch list text to the plain and the packed list and checks that both give the same
 * entries in the same order and answer lookups by local path alike. The table-driven tests cover
 * which lines are read, skipped or end the list, and how a path splits into folder, name and
 * extension. describe() turns a list into one string per entry, so whole lists compare in one
 * step. The file tests use relative names, so they need a writable current folder with no
 * folder.txt in it yet.
 */
#include <QFile>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include "tests/support/testregistry.h"
#include "verify/listreader.h"
#include "verify/packedpatchlist.h"
#include "verify/patchlist.h"

namespace {

const QByteArray d1 =
    QByteArrayLiteral("1111111111111111111111111111111111111111111111111111111111111111");
const QByteArray d2 =
    QByteArrayLiteral("2222222222222222222222222222222222222222222222222222222222222222");

// "path digest" per entry, in the order entries() gives them.
QStringList describe(const PatchList &list)
{
    QStringList out;
    // Latin-1 turns each byte into one character, so paths that are not valid UTF-8 still compare
    // byte for byte.
    for (const PatchListEntry &entry : list.entries())
        out << QString::fromLatin1(QByteArray::fromStdString(entry.path + ' ' + entry.digest));
    return out;
}

QStringList describe(const PackedPatchList &list)
{
    QStringList out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out << QString::fromLatin1(QByteArray::fromStdString(std::string(list.path(i)) + ' ' +
                                                             std::string(list.digest(i))));
    return out;
}

// The packed list has the plain one's entries, in its order, and finds the
// same digest by each entry's local path.
bool packedAgrees(const PatchList &plain, const PackedPatchList &packed)
{
    // Comes first because it also settles that both lists have the same length: the loop below
    // counts by the packed size and indexes the plain entries with it.
    if (describe(plain) != describe(packed))
        return false;
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const PatchListEntry &entry = plain.entries()[i];
        const PatchListEntry whole = packed.entry(i);
        const std::optional<std::string> digest = packed.digestFor(entry.localPath);
        if (whole.localPath != entry.localPath || packed.localPath(i) != entry.localPath ||
            whole.joinedPath() != entry.joinedPath() || !digest ||
            *digest != *plain.digestFor(entry.localPath))
            return false;
    }
    return true;
}

QString row(const QByteArray &path, const QByteArray &digest)
{
    return QString::fromLatin1(path + ' ' + digest);
}

void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class tst_patchlist : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");

        const QStringList ab{row("a.dat", d2), row("b.dat", d1)};
        QTest::newRow("LF, sorted by path") << "b.dat " + d1 + "\na.dat " + d2 + "\n" << ab;
        QTest::newRow("CR LF") << "b.dat " + d1 + "\r\na.dat " + d2 + "\r\n" << ab;
        QTest::newRow("no final line end") << "b.dat " + d1 + "\na.dat " + d2 << ab;
        QTest::newRow("leading blanks and tabs") << " \t b.dat\t" + d1 + "\n\ta.dat  " + d2 << ab;
        QTest::newRow("three fields read as two")
            << "b.dat " + d1 + " trailing remark\na.dat " + d2 + " x y z\n"
            << ab;
        QTest::newRow("VT and FF separate fields")
            << "b.dat\v" + d1 + "\fextra\na.dat\f" + d2 << ab;

        // A line with fewer than two fields stops the reading, so a.dat is missing from the result
        // although its own line is well formed.
        QTest::newRow("blank line ends the list") << "b.dat " + d1 + "\n\na.dat " + d2 + "\n"
                                                  << QStringList{row("b.dat", d1)};
        QTest::newRow("white-space line ends the list")
            << "b.dat " + d1 + "\r\n \t\r\na.dat " + d2 + "\r\n"
            << QStringList{row("b.dat", d1)};
        QTest::newRow("single-field line ends the list")
            << "b.dat " + d1 + "\nlonely\na.dat " + d2 << QStringList{row("b.dat", d1)};
        QTest::newRow("blank first line") << "\nb.dat " + d1 << QStringList();
        QTest::newRow("empty text") << QByteArray() << QStringList();

        // Sorting must not lose the order of equal paths: c.dat comes first with d1 and later with
        // d2, and d1 is the digest that stays.
        QTest::newRow("duplicate path: first line wins")
            << "c.dat " + d1 + "\na.dat " + d1 + "\nc.dat " + d2 + "\n"
            << QStringList{row("a.dat", d1), row("c.dat", d1)};
        // Compared as unsigned bytes, Z is 0x5A, a is 0x61, z is 0x7A and the first byte of the
        // last path is 0xC3. As a signed char 0xC3 would be -61 and sort before Z.
        QTest::newRow("unsigned byte order, prefix first")
            << QByteArray("\xC3\xA9.dat D\nz.dat D\nZ.dat D\nab D\na D\n")
            << QStringList{row("Z.dat", "D"), row("a", "D"), row("ab", "D"), row("z.dat", "D"),
                           QString::fromLatin1("\xC3\xA9.dat D")};
        QTest::newRow("uppercase digest kept as listed")
            << QByteArray("a.dat ") + d1.toUpper() << QStringList{row("a.dat", d1.toUpper())};
        // Digests of 63, 65 and 64 digits come through alike, so the parser does not judge the
        // digest and a caller can't take its length as checked.
        QTest::newRow("digest a digit short or long kept as listed")
            << "a.dat " + d1.left(63) + "\nb.dat " + d2 + "0\nc.dat " + d1
            << QStringList{row("a.dat", d1.left(63)), row("b.dat", d2 + "0"), row("c.dat", d1)};
        // The literal is split after \xBF because a hex escape takes in every hex digit that
        // follows, and the a of a.dat is one.
        QTest::newRow("byte-order mark is part of the path")
            << QByteArray("\xEF\xBB\xBF"
                          "a.dat ") +
                   d1
            << QStringList{QString::fromLatin1("\xEF\xBB\xBF"
                                               "a.dat ") +
                           d1};

        // A refused path drops its own line and the reading goes on, unlike a line with one field.
        // A backslash counts as a separator here, and a/../b.dat is refused although it would end
        // up inside the folder.
        QTest::newRow("unsafe paths skipped, reading goes on")
            << QByteArray("../x.dat D\nC:/x.dat D\nc:x.dat D\n/abs.dat D\n\\abs.dat D\n"
                          "a/../b.dat D\n..\\up.dat D\nsub\\..\\x.dat D\nok.dat D\n")
            << QStringList{row("ok.dat", "D")};
        // Two dots are refused just as a whole component, so ..a.dat and a../b pass. ..a.dat sorts
        // before ./a.dat because its second byte is a dot, 0x2E, against a slash, 0x2F.
        QTest::newRow("dots that stay inside are fine")
            << QByteArray("./a.dat D\n..a.dat D\na../b D\n")
            << QStringList{row("..a.dat", "D"), row("./a.dat", "D"), row("a../b", "D")};
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        const std::string_view view(text.constData(), std::size_t(text.size()));
        QCOMPARE(describe(PatchList::parse(view)), expected);
        QVERIFY(packedAgrees(PatchList::parse(view), PackedPatchList::parse(view)));
    }

    void pathParts_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("extension");
        QTest::addColumn<QByteArray>("joined");

        QTest::newRow("nested") << QByteArray("data/maps/town01.dat") << QByteArray("data/maps/")
                                << QByteArray("town01") << QByteArray("dat")
                                << QByteArray("data/maps/town01.dat");
        // The name ends at the first dot of the last component, so the extension is tar.gz and not
        // gz.
        QTest::newRow("several dots") << QByteArray("a.tar.gz") << QByteArray() << QByteArray("a")
                                      << QByteArray("tar.gz") << QByteArray("a.tar.gz");
        QTest::newRow("no dot") << QByteArray("README") << QByteArray() << QByteArray("README")
                                << QByteArray() << QByteArray("README");
        // Joining puts a dot only before an extension that isn't empty, so x. comes back as x.
        // joinedPath() therefore can't stand in for path.
        QTest::newRow("only dot is last, lost")
            << QByteArray("x.") << QByteArray() << QByteArray("x") << QByteArray()
            << QByteArray("x");
        QTest::newRow("dot in folder name")
            << QByteArray("release1.2/readme") << QByteArray("release1.2/") << QByteArray("readme")
            << QByteArray() << QByteArray("release1.2/readme");
        // The parts split at a slash alone, while the check for unsafe paths and the local path
        // treat a backslash as a separator too.
        QTest::newRow("backslash does not split")
            << QByteArray("sub\\file.dat") << QByteArray() << QByteArray("sub\\file")
            << QByteArray("dat") << QByteArray("sub\\file.dat");
        QTest::newRow("leading dot")
            << QByteArray("cfg/.hidden") << QByteArray("cfg/") << QByteArray()
            << QByteArray("hidden") << QByteArray("cfg/.hidden");
        QTest::newRow("two dots in a row") << QByteArray("a..b") << QByteArray() << QByteArray("a")
                                           << QByteArray(".b") << QByteArray("a..b");
        QTest::newRow("trailing slash") << QByteArray("dir/") << QByteArray("dir/") << QByteArray()
                                        << QByteArray() << QByteArray("dir/");
    }

    void pathParts()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, directory);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, extension);
        QFETCH(QByteArray, joined);

        // The D serves as the digest, since a line with a path alone would end the list and leave
        // no entry.
        const PatchList list = PatchList::parse((path + " D").toStdString());
        QCOMPARE(list.entries().size(), std::size_t(1));
        const PatchListEntry &entry = list.entries().front();
        QCOMPARE(QByteArray::fromStdString(entry.path), path);
        QCOMPARE(QByteArray::fromStdString(entry.directoryPart()), directory);
        QCOMPARE(QByteArray::fromStdString(entry.namePart), name);
        QCOMPARE(QByteArray::fromStdString(entry.extensionPart), extension);
        QCOMPARE(QByteArray::fromStdString(entry.joinedPath()), joined);
    }

    void digestFor()
    {
        const PatchList list = PatchList::parse(
            ("b.dat " + d1 + "\na.dat " + d2 + "\nb.dat " + d2 + "\nab.dat D\n").toStdString());
        QVERIFY(list.digestFor("a.dat"));
        QCOMPARE(*list.digestFor("a.dat"), d2.toStdString());
        QCOMPARE(*list.digestFor("b.dat"), d1.toStdString());
        // Misses at the edges of a sorted search: a is a prefix of two entries, c.dat sorts after
        // the last one and the empty path before the first.
        QVERIFY(!list.digestFor("a"));
        QVERIFY(!list.digestFor("c.dat"));
        QVERIFY(!list.digestFor(""));
        QVERIFY(!PatchList().digestFor("a.dat"));
    }

    // Looked up by the local file, which several spellings can name; the
    // first line that names it counts.
    void digestForLocalPath()
    {
        const PatchList list =
            PatchList::parse(("data/./a.bin " + d1 + "\ndata\\a.bin D\ndata/a.bin D\n%41 " + d2 +
                              "\nmy%20maps/x.dat " + d1 + "\n")
                                 .toStdString());
        QCOMPARE(list.entries().size(), std::size_t(3));
        QCOMPARE(list.entries().front().path, std::string("%41"));
        QCOMPARE(list.entries().front().localPath, std::string("A"));
        QCOMPARE(*list.digestFor("data/a.bin"), d1.toStdString());
        QCOMPARE(*list.digestFor("A"), d2.toStdString());
        QCOMPARE(*list.digestFor("my maps/x.dat"), d1.toStdString());
        QVERIFY(!list.digestFor("%41"));
        QVERIFY(!list.digestFor("data/./a.bin"));

        // The text is a temporary that ends with this statement, so the packed list must hold its
        // own bytes for the lookups below.
        const PackedPatchList packed =
            PackedPatchList::parse(("data/./a.bin " + d1 + "\ndata\\a.bin D\ndata/a.bin D\n%41 " +
                                    d2 + "\nmy%20maps/x.dat " + d1 + "\n")
                                       .toStdString());
        QVERIFY(packedAgrees(list, packed));
        QVERIFY(!packed.digestFor("%41"));
        QVERIFY(!packed.digestFor("data/./a.bin"));
        QVERIFY(!packed.digestFor(""));
        QVERIFY(!PackedPatchList().digestFor("A"));
    }

    void readFile()
    {
        writeFile("lf.txt", "b.dat " + d1 + "\na.dat " + d2 + "\n");
        writeFile("crlf.txt", "b.dat " + d1 + "\r\na.dat " + d2 + "\r\n");
        const QStringList expected{row("a.dat", d2), row("b.dat", d1)};
        QCOMPARE(describe(PatchList::readFile("lf.txt")), expected);
        QCOMPARE(describe(PatchList::readFile("crlf.txt")), expected);

        // A list longer than one read block comes in whole.
        QByteArray many;
        // Counting from 10000 keeps each number five digits wide, so byte order equals number
        // order and f11999.dat is last. A line has 76 bytes, which makes 152000 in all.
        for (int i = 0; i < 2000; ++i)
            many += "f" + QByteArray::number(10000 + i) + ".dat " + d1 + "\n";
        writeFile("many.txt", many);
        const PatchList big = PatchList::readFile("many.txt");
        QCOMPARE(big.entries().size(), std::size_t(2000));
        QCOMPARE(big.entries().back().path, std::string("f11999.dat"));
        QVERIFY(packedAgrees(big, PackedPatchList::readFile("many.txt")));
    }

    void readFileThatCannotBeRead()
    {
        QCOMPARE(PatchList::readFile("no-such-patchlist.txt").entries().size(), std::size_t(0));
        QVERIFY(QDir().mkdir("folder.txt"));
        QCOMPARE(PatchList::readFile("folder.txt").entries().size(), std::size_t(0));
        // The reason, for those that report it; a folder opens and fails its
        // first read.
        std::string text = "stale";
        std::string error;
        QVERIFY(!ListReader::readWholeFile("folder.txt", &text, &error));
#ifdef Q_OS_WIN
        // Windows refuses to open a folder as a file at all.
        QCOMPARE(error, std::string(std::strerror(EACCES)));
#else
        QCOMPARE(error, std::string(std::strerror(EISDIR)));
#endif
        // The stale text must be gone after a failure, so a caller that overlooks the result
        // doesn't go on with the contents of an earlier file.
        QCOMPARE(text, std::string());
        QVERIFY(!ListReader::readWholeFile("no-such-patchlist.txt", &text, &error));
        QCOMPARE(error, std::string(std::strerror(ENOENT)));
        QCOMPARE(PackedPatchList::readFile("no-such-patchlist.txt").size(), std::size_t(0));
        QCOMPARE(PackedPatchList::readFile("folder.txt").size(), std::size_t(0));
    }
};

// The .moc include after it has to stay: the class with Q_OBJECT is declared in a .cpp, so its
// meta-object code is compiled here.
PATCHER_TEST_CLASS(tst_patchlist)
#include "tst_patchlist.moc"
