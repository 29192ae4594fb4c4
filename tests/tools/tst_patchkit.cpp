#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "files/replacementfile.h"
#include "tests/support/opensslsigner.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/tools/patchkittestsupport.h"
#include "verify/digestcache.h"
#include "verify/filedigest.h"
#include "verify/folderlist.h"
#include "verify/listsignature.h"
#include "verify/patchlist.h"

namespace {

const QByteArray oldPatchList = "old.dat " + emptyDigest + "\n";
const QByteArray oldFolderList = "old\n";

// Files of the sample tree, with their contents, as make should list them.
struct SampleFile
{
    QByteArray path;
    QByteArray content;
};

const QList<SampleFile> sampleFiles = {
    {"data/maps/town01.dat", "town"},
    {"data/maps/deep/er/x.bin", QByteArray(70000, 'x')},
    {"a.tar.gz", "several dots"},
    {"README", "no dot at all"},
    {"empty.dat", ""},
    {".hidden", "hidden files are files"},
    {"Z.dat", "uppercase sorts first"},
    {"a/b.dat", "in a"},
    {"a-b/c.dat", "in a-b, which sorts between a and a/b"},
    {"data/patchlist.txt", "only the top-level lists are the patcher's"},
};

QStringList filesIn(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

QStringList lines(const QByteArray &text)
{
    QStringList result = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

bool writeOldLists(const QString &root)
{
    return writeTreeFile(root, "patchlist.txt", oldPatchList) &&
           writeTreeFile(root, "folders.txt", oldFolderList);
}

} // namespace

class tst_patchkit : public QObject
{
    Q_OBJECT

private slots:
    void makeWritesWhatThePatcherReads();
    void makeIsTheSameOnAnyNumberOfThreads();
    void refusedPathsLeaveTheOldLists_data();
    void refusedPathsLeaveTheOldLists();
    void excludedPathsAreNotRefused();
    void patcherFilesAreNeverListed();
    void nonAsciiNamesArePublishedWithAWarning();
    void namesTooLongForPlayersAreWarnedAbout();
    void namesAreListedEscaped_data();
    void namesAreListedEscaped();
    void failedWriteLeavesNoTemporaryFile();
    void unreadableFileIsRefused();
    void checkFindsEveryDifference();
    void checkReportsListFaults_data();
    void checkReportsListFaults();
    void commandLine_data();
    void commandLine();
    void keygenKeepsThePrivateKeyToItsOwner();
    void makeSignsTheListsItWrites();
    void checkKeyRefusesBadSignatures_data();
    void checkKeyRefusesBadSignatures();
};

void tst_patchkit::makeWritesWhatThePatcherReads()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    for (const SampleFile &file : sampleFiles)
        QVERIFY(writeTreeFile(root, file.path, file.content));
    QVERIFY(writeOldLists(root));
    QVERIFY(QDir(root).mkpath(QStringLiteral("saves/slot1"))); // empty folders are listed too
    QVERIFY(writeTreeFile(root, "debug.log", "excluded by base name"));
    QVERIFY(writeTreeFile(root, "data/maps/notes.log", "excluded by base name, deeper"));
    QVERIFY(writeTreeFile(root, "data/secret/key.pem", "excluded with its folder, by name"));
    QVERIFY(writeTreeFile(root, "data/maps/Thumbs.db", "excluded by base name only"));
    QVERIFY(writeTreeFile(root, "tools/build.sh", "excluded by relative path"));
    QVERIFY(writeTreeFile(root, ".corvan2-patchkit-Ab12Cd", "left over from a killed run"));
    // A link to a file inside the tree is listed as that file.
    QVERIFY(
        QFile::link(QStringLiteral("data/maps/town01.dat"), root + QStringLiteral("/link.dat")));

    const PatchkitRun run =
        runPatchkit({QStringLiteral("make"), QStringLiteral("--exclude"), QStringLiteral("*.log"),
                     QStringLiteral("-x"), QStringLiteral("secret"), QStringLiteral("-x"),
                     QStringLiteral("Thumbs.db"), QStringLiteral("--exclude=tools/*"), root});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), run.err.constData()); // not a terminal: no progress bar
    QVERIFY2(run.out.contains("11 files"), run.out.constData());

    // The exact bytes: LF, one blank, unsigned byte order, nothing else.
    QMap<QByteArray, QByteArray> expected; // QMap orders QByteArray like memcmp
    for (const SampleFile &file : sampleFiles)
        expected.insert(file.path, sha256Hex(file.content));
    expected.insert("link.dat", sha256Hex("town"));
    QByteArray expectedText;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        expectedText += it.key() + ' ' + it.value() + '\n';
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")), expectedText);
    QCOMPARE(readWholeFile(root + QStringLiteral("/folders.txt")),
             QByteArray("a\na-b\ndata\ndata/maps\ndata/maps/deep\ndata/maps/deep/er\nsaves\n"
                        "saves/slot1\ntools\n")); // "tools/*" leaves the folder itself

    // The patcher's own readers give back exactly that, and every entry is
    // fetched under its listed name.
    const QString here = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root));
    const PatchList patchList = PatchList::readFile("patchlist.txt");
    const FolderList folderList = FolderList::readFile("folders.txt");
    QVERIFY(QDir::setCurrent(here));
    QCOMPARE(int(patchList.entries().size()), expected.size());
    auto want = expected.cbegin();
    for (const PatchListEntry &entry : patchList.entries()) {
        QCOMPARE(QByteArray::fromStdString(entry.path), want.key());
        QCOMPARE(QByteArray::fromStdString(entry.digest), want.value());
        QCOMPARE(entry.joinedPath(), entry.path);
        QCOMPARE(QByteArray::fromStdString(fileDigest(
                     QFile::encodeName(root + QLatin1Char('/') + QString::fromStdString(entry.path))
                         .constData())),
                 want.value());
        ++want;
    }
    QStringList folders;
    for (const std::string &folder : folderList.folders())
        folders << QString::fromStdString(folder);
    QCOMPARE(folders, lines(readWholeFile(root + QStringLiteral("/folders.txt"))));

    // Published for the web server's user, like any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info
    {};
    QCOMPARE(::stat(QFile::encodeName(root + QStringLiteral("/patchlist.txt")).constData(), &info),
             0);
    QCOMPARE(info.st_mode & 0777, 0666 & ~mask);
    QCOMPARE(filesIn(root).filter(QRegularExpression(QStringLiteral("^\\.corvan2-patchkit-"))),
             QStringList{QStringLiteral(".corvan2-patchkit-Ab12Cd")});

    // A fresh make is checked clean, the operator's exclusions given again.
    const PatchkitRun check = runPatchkit(
        {QStringLiteral("check"), QStringLiteral("-x"), QStringLiteral("*.log"),
         QStringLiteral("-x"), QStringLiteral("secret"), QStringLiteral("-x"),
         QStringLiteral("Thumbs.db"), QStringLiteral("-x"), QStringLiteral("tools/*"), root});
    QCOMPARE(check.exitCode, 0);
    QVERIFY2(check.out.startsWith("check: no problems; 11 files and 9 folders listed"),
             check.out.constData());
}

void tst_patchkit::makeIsTheSameOnAnyNumberOfThreads()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QByteArray expectedText;
    QMap<QByteArray, QByteArray> expected;
    // Sizes around the 4 KiB block and the 1 MiB progress step, and a larger
    // file that one thread holds while the others take the rest.
    for (int i = 0; i < 120; ++i) {
        const int size = (i * 7919) % 9000 + (i % 10 == 0 ? 1024 * 1024 : 0);
        QByteArray content(size, char('a' + i % 26));
        content.prepend(QByteArray::number(i));
        const QByteArray path = "d" + QByteArray::number(i % 7) + "/f" + QByteArray::number(i);
        QVERIFY(writeTreeFile(root, path, content));
        expected.insert(path, sha256Hex(content));
    }
    QByteArray big(5 * 1024 * 1024 + 17, 'B');
    QVERIFY(writeTreeFile(root, "big.pak", big));
    expected.insert("big.pak", sha256Hex(big));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        expectedText += it.key() + ' ' + it.value() + '\n';

    for (const char *jobs : {"1", "2", "5"}) {
        const PatchkitRun run = runPatchkit(
            {QStringLiteral("make"), QStringLiteral("--jobs"), QLatin1String(jobs), root});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")), expectedText);
    }
}

void tst_patchkit::refusedPathsLeaveTheOldLists_data()
{
    QTest::addColumn<QByteArray>("path"); // made as a file unless `kind` says otherwise
    QTest::addColumn<QString>("kind");    // file, folder, link (to `target`), fifo
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("shownAs"); // the path as the message gives it
    QTest::addColumn<QString>("reason");

    const QString file = QStringLiteral("file");
    const QString utf8 = QStringLiteral("not valid UTF-8");
    // Blanks, "#" and "%" are listed escaped (namesAreListedEscaped); white
    // space other than the blank is a control character.
    QTest::newRow("tab") << QByteArray("a\tb") << file << QByteArray() << QByteArray("a\\x09b")
                         << QStringLiteral("control character");
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.dat") << file << QByteArray()
                                  << QByteArray("caf\\xe9.dat") << utf8;
    QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xaf.dat") << file << QByteArray()
                                    << QByteArray("\\xc0\\xaf.dat") << utf8;
    QTest::newRow("UTF-16 surrogate") << QByteArray("\xed\xa0\x80.dat") << file << QByteArray()
                                      << QByteArray("\\xed\\xa0\\x80.dat") << utf8;
    QTest::newRow("truncated UTF-8")
        << QByteArray("x\xe2\x82") << file << QByteArray() << QByteArray("x\\xe2\\x82") << utf8;
    QTest::newRow("control character")
        << QByteArray("a\x01.dat") << file << QByteArray() << QByteArray("a\\x01.dat")
        << QStringLiteral("control character");
    QTest::newRow("backslash") << QByteArray("a\\b.dat") << file << QByteArray()
                               << QByteArray("a\\x5cb.dat") << QStringLiteral("backslash");
    QTest::newRow("drive prefix") << QByteArray("C:x.dat") << file << QByteArray()
                                  << QByteArray("C:x.dat") << QStringLiteral("drive");
    QTest::newRow("colon deeper down")
        << QByteArray("data/C:x.dat") << file << QByteArray() << QByteArray("data/C:x.dat")
        << QStringLiteral("Windows does not allow");
    QTest::newRow("pipe") << QByteArray("a|b") << file << QByteArray() << QByteArray("a|b")
                          << QStringLiteral("Windows does not allow");
    QTest::newRow("question mark")
        << QByteArray("why?.txt") << file << QByteArray() << QByteArray("why?.txt")
        << QStringLiteral("Windows does not allow");
    QTest::newRow("only dot last") << QByteArray("data/x.") << file << QByteArray()
                                   << QByteArray("data/x.") << QStringLiteral("without that dot");
    QTest::newRow("trailing dot") << QByteArray("a.b.") << file << QByteArray()
                                  << QByteArray("a.b.") << QStringLiteral("Windows drops");
    QTest::newRow("trailing blank") << QByteArray("a.dat ") << file << QByteArray()
                                    << QByteArray("a.dat ") << QStringLiteral("Windows drops");
    QTest::newRow("folder ending in a dot")
        << QByteArray("dir.") << QStringLiteral("folder") << QByteArray() << QByteArray("dir.")
        << QStringLiteral("Windows drops");
    QTest::newRow("device name") << QByteArray("con.txt") << file << QByteArray()
                                 << QByteArray("con.txt") << QStringLiteral("device");
    QTest::newRow("numbered device") << QByteArray("sub/LPT1") << file << QByteArray()
                                     << QByteArray("sub/LPT1") << QStringLiteral("device");
    // The later name in byte order is the one refused: ok.dat, beside OK.dat.
    QTest::newRow("names differing in case")
        << QByteArray("OK.dat") << file << QByteArray() << QByteArray("ok.dat")
        << QStringLiteral("letter case");
    QTest::newRow("link leaving the tree")
        << QByteArray("escape.dat") << QStringLiteral("link") << QByteArray("../outside.dat")
        << QByteArray("escape.dat") << QStringLiteral("leaves the directory");
    QTest::newRow("link to nothing")
        << QByteArray("gone.dat") << QStringLiteral("link") << QByteArray("missing.dat")
        << QByteArray("gone.dat") << QStringLiteral("to nothing");
    QTest::newRow("link to a folder")
        << QByteArray("alias") << QStringLiteral("link") << QByteArray("data")
        << QByteArray("alias") << QStringLiteral("to a folder");
    QTest::newRow("FIFO") << QByteArray("pipe") << QStringLiteral("fifo") << QByteArray()
                          << QByteArray("pipe") << QStringLiteral("neither a regular file");
}

void tst_patchkit::refusedPathsLeaveTheOldLists()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, kind);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, shownAs);
    QFETCH(QString, reason);

    QTemporaryDir outer(QDir::currentPath() + QStringLiteral("/outer-XXXXXX"));
    const QString root = outer.path() + QStringLiteral("/game");
    QVERIFY(writeTreeFile(root, "ok.dat", "fine"));
    QVERIFY(writeTreeFile(root, "data/fine.dat", "fine"));
    QVERIFY(writeTreeFile(outer.path(), "outside.dat", "not the game's"));
    QVERIFY(writeOldLists(root));
    const std::string made = QFile::encodeName(root).toStdString() + '/' + path.toStdString();
    if (kind == QLatin1String("file")) {
        QVERIFY(writeTreeFile(root, path, "bad"));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(QFile::decodeName(QByteArray::fromStdString(made))));
    } else if (kind == QLatin1String("link")) {
        QCOMPARE(::symlink(target.constData(), made.c_str()), 0);
    } else {
        QCOMPARE(::mkfifo(made.c_str(), 0600), 0);
    }

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains("refused: " + shownAs + ": "), run.err.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(reason), run.err.constData());
    QVERIFY2(run.err.contains("Nothing was written"), run.err.constData());
    QCOMPARE(run.err.count("refused: "), 1);
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")), oldPatchList);
    QCOMPARE(readWholeFile(root + QStringLiteral("/folders.txt")), oldFolderList);
    QVERIFY(!filesIn(root).join(QLatin1Char(' ')).contains(QLatin1String(".corvan2-patchkit-")));
}

void tst_patchkit::excludedPathsAreNotRefused()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "Corvan2.exe", "game"));
    QVERIFY(writeTreeFile(root, "Corvan2 - Autopatcher.exe", "the patcher itself"));
    QVERIFY(writeTreeFile(root, "backup|copy/old.dat", "operator's"));
    QVERIFY(QFile::link(QStringLiteral("/etc"), root + QStringLiteral("/etc-link")));

    const PatchkitRun refused = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(refused.exitCode, 3);
    QVERIFY2(refused.err.contains("2 paths refused"), refused.err.constData());

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), QStringLiteral("-x"),
                                         QStringLiteral("Corvan2 - Autopatcher.exe"),
                                         QStringLiteral("-x"), QStringLiteral("backup|copy"),
                                         QStringLiteral("-x"), QStringLiteral("etc-link"), root});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")),
             "Corvan2.exe " + sha256Hex("game") + "\n");
    QCOMPARE(readWholeFile(root + QStringLiteral("/folders.txt")), QByteArray());
}

// A directory that was once an installation holds the patcher's own files;
// listed, every player would fetch them. Their names hold blanks, so without
// the rule make would refuse the whole tree.
void tst_patchkit::patcherFilesAreNeverListed()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "Corvan2.exe", "game"));
    QVERIFY(writeTreeFile(root, "data/x.dat", "x"));
    QVERIFY(writeTreeFile(root, DigestCache::fileName, "corvan2 digest cache 1\n"));
    QVERIFY(writeTreeFile(root, "Corvan2 - Autopatcher.lock", "1234\nhost\n"));
    QVERIFY(writeTreeFile(root, ReplacementFile::temporaryPathFor("data/x.dat").c_str(),
                          "half a download"));
    QVERIFY(writeTreeFile(root, ReplacementFile::notePathFor("data/x.dat").c_str(), "\"etag\""));
    QVERIFY(writeTreeFile(root, ReplacementFile::temporaryPathFor("Corvan2.exe").c_str(), ""));
    // Left by older patchers.
    const QByteArray legacy = QByteArray("data/x.dat") + ReplacementFile::legacySuffix;
    QVERIFY(writeTreeFile(root, legacy, "half a download"));
    QVERIFY(writeTreeFile(root, legacy + "-resume", "\"etag\""));

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")),
             "Corvan2.exe " + sha256Hex("game") + "\ndata/x.dat " + sha256Hex("x") + "\n");
    QCOMPARE(readWholeFile(root + QStringLiteral("/folders.txt")), QByteArray("data\n"));
    // Nor does check count them as unlisted.
    QCOMPARE(runPatchkit({QStringLiteral("check"), root}).exitCode, 0);
}

void tst_patchkit::nonAsciiNamesArePublishedWithAWarning()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "caf\xc3\xa9/men\xc3\xbc.dat", "menu"));

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("warning: caf\xc3\xa9: not plain ASCII"), run.err.constData());
    QVERIFY2(run.err.contains("warning: caf\xc3\xa9/men\xc3\xbc.dat: not plain ASCII"),
             run.err.constData());
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")),
             "caf\xc3\xa9/men\xc3\xbc.dat " + sha256Hex("menu") + "\n");
}

// 255 bytes is the most a name can have on common file systems: such a name
// is published quietly. No file system here holds a longer one, so check
// meets it in a list written by hand, and warns with the limit.
void tst_patchkit::namesTooLongForPlayersAreWarnedAbout()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    const QByteArray longest = QByteArray(251, 'n') + ".dat";
    QVERIFY(writeTreeFile(root, "data/" + longest, "longest"));
    // Listed with escapes, 261 bytes; on a player's disk 255.
    const QByteArray blanks = QByteArray(247, 'b') + " x y.dat";
    QVERIFY(writeTreeFile(root, "data/" + blanks, "blanks"));

    const PatchkitRun made = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(made.exitCode, 0);
    QCOMPARE(made.err, QByteArray());
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")),
             "data/" + QByteArray(blanks).replace(" ", "%20") + ' ' + sha256Hex("blanks") +
                 "\ndata/" + longest + ' ' + sha256Hex("longest") + "\n");
    const PatchkitRun clean = runPatchkit({QStringLiteral("check"), root});
    QCOMPARE(clean.exitCode, 0);
    QCOMPARE(clean.err, QByteArray());
    QVERIFY(QFile::remove(root + QStringLiteral("/data/") + QString::fromLatin1(blanks)));

    const QByteArray tooLong = QByteArray(296, 'm') + ".dat";
    QVERIFY(writeTreeFile(root, "patchlist.txt",
                          "data/" + longest + ' ' + sha256Hex("longest") + "\ndata/" + tooLong +
                              ' ' + sha256Hex("x") + "\n"));
    const PatchkitRun checked = runPatchkit({QStringLiteral("check"), root});
    QCOMPARE(checked.exitCode, 1); // the file is missing, too
    QCOMPARE(checked.err.count("warning:"), 1);
    QVERIFY2(checked.err.contains("warning: data/" + tooLong +
                                  ": a name of 300 bytes; common file systems (ext4, XFS, Btrfs, "
                                  "APFS) hold at most 255 bytes in one name"),
             checked.err.constData());
}

void tst_patchkit::namesAreListedEscaped_data()
{
    QTest::addColumn<QByteArray>("name");   // on disk
    QTest::addColumn<QByteArray>("listed"); // in patchlist.txt
    QTest::addColumn<QByteArray>("folder"); // in folders.txt, if any

    QTest::newRow("the patcher's own name")
        << QByteArray("Corvan2 - Autopatcher.exe") << QByteArray("Corvan2%20-%20Autopatcher.exe")
        << QByteArray();
    QTest::newRow("blanks in a folder")
        << QByteArray("my maps/town 1.dat") << QByteArray("my%20maps/town%201.dat")
        << QByteArray("my%20maps");
    QTest::newRow("percent alone")
        << QByteArray("100%.txt") << QByteArray("100%25.txt") << QByteArray();
    QTest::newRow("percent and hex digits")
        << QByteArray("%41.dat") << QByteArray("%2541.dat") << QByteArray();
    QTest::newRow("hash sign, as it is")
        << QByteArray("a#1.dat") << QByteArray("a#1.dat") << QByteArray();
    QTest::newRow("path characters, as they are")
        << QByteArray("x(1)+[2]&.dat") << QByteArray("x(1)+[2]&.dat") << QByteArray();
}

// A name the list cannot hold as it stands is listed escaped, reads back as
// that very name, and check finds nothing wrong with it.
void tst_patchkit::namesAreListedEscaped()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, listed);
    QFETCH(QByteArray, folder);

    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, name, "the file"));
    QVERIFY(writeTreeFile(root, "A.dat", "a neighbour"));

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(readWholeFile(root + QStringLiteral("/patchlist.txt"))
                 .split('\n')
                 .contains(listed + ' ' + sha256Hex("the file")),
             readWholeFile(root + QStringLiteral("/patchlist.txt")).constData());
    QCOMPARE(readWholeFile(root + QStringLiteral("/folders.txt")),
             folder.isEmpty() ? QByteArray() : folder + '\n');

    const PatchList patchList =
        PatchList::parse(readWholeFile(root + QStringLiteral("/patchlist.txt")).toStdString());
    const std::string *digest = patchList.digestFor(name.toStdString());
    QVERIFY(digest);
    QCOMPARE(QByteArray::fromStdString(*digest), sha256Hex("the file"));

    const PatchkitRun check = runPatchkit({QStringLiteral("check"), root});
    QCOMPARE(check.exitCode, 0);
    QVERIFY2(check.out.startsWith("check: no problems; 2 files"), check.out.constData());
}

void tst_patchkit::failedWriteLeavesNoTemporaryFile()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "a.dat", "a"));
    // A folder where the list belongs cannot be replaced by a file.
    QVERIFY(writeTreeFile(root, "patchlist.txt/keep", "x"));

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains("patchlist.txt"), run.err.constData());
    QVERIFY(!filesIn(root).join(QLatin1Char(' ')).contains(QLatin1String(".corvan2-patchkit-")));
}

void tst_patchkit::unreadableFileIsRefused()
{
    if (::geteuid() == 0)
        QSKIP("root reads files whatever their mode");
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "a.dat", "a"));
    QVERIFY(writeTreeFile(root, "locked.dat", "b"));
    QVERIFY(writeOldLists(root));
    QVERIFY(QFile::setPermissions(root + QStringLiteral("/locked.dat"), QFileDevice::WriteOwner));

    const PatchkitRun run = runPatchkit({QStringLiteral("make"), root});
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains("cannot read locked.dat"), run.err.constData());
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.txt")), oldPatchList);
}

void tst_patchkit::checkFindsEveryDifference()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    for (const SampleFile &file : sampleFiles)
        QVERIFY(writeTreeFile(root, file.path, file.content));
    QVERIFY(writeTreeFile(root, "debug.log", "operator's"));
    QCOMPARE(
        runPatchkit({QStringLiteral("make"), QStringLiteral("-x"), QStringLiteral("*.log"), root})
            .exitCode,
        0);

    QVERIFY(QFile::remove(root + QStringLiteral("/README")));     // missing
    QVERIFY(writeTreeFile(root, "data/maps/town01.dat", "tOwn")); // altered
    QVERIFY(writeTreeFile(root, "data/new.dat", "new"));          // unlisted
    QVERIFY(writeTreeFile(root, "trace.log", "excluded, so not reported"));
    QByteArray folders = readWholeFile(root + QStringLiteral("/folders.txt"));
    folders.replace("data/maps/deep/er\n", ""); // a listed file's folder dropped
    folders.replace("data\n", "");              // made with data/maps all the same
    QVERIFY(writeTreeFile(root, "folders.txt", folders));

    const PatchkitRun run = runPatchkit(
        {QStringLiteral("check"), QStringLiteral("--exclude"), QStringLiteral("*.log"), root});
    QCOMPARE(run.exitCode, 1);
    QStringList got = lines(run.out);
    QVERIFY2(!got.isEmpty() && got.takeLast().startsWith(QLatin1String("check: 4 problems")),
             run.out.constData());
    got.sort();
    QCOMPARE(got, QStringList({QStringLiteral("differs: data/maps/town01.dat (listed ") +
                                   QString::fromLatin1(sha256Hex("town")) +
                                   QStringLiteral(", file has ") +
                                   QString::fromLatin1(sha256Hex("tOwn")) + QStringLiteral(")"),
                               QStringLiteral("missing: README"),
                               QStringLiteral("not in folders.txt: data/maps/deep/er (needed by "
                                              "data/maps/deep/er/x.bin)"),
                               QStringLiteral("unlisted: data/new.dat")}));

    // Without the exclusion the operator's files count as unlisted too.
    const PatchkitRun strict = runPatchkit({QStringLiteral("check"), QStringLiteral("-q"), root});
    QCOMPARE(strict.exitCode, 1);
    QVERIFY(lines(strict.out).contains(QStringLiteral("unlisted: trace.log")));
    QVERIFY(lines(strict.out).contains(QStringLiteral("unlisted: debug.log")));
}

void tst_patchkit::checkReportsListFaults_data()
{
    QTest::addColumn<QByteArray>("patchList"); // "D" stands for the digest of "a"
    QTest::addColumn<QByteArray>("folderList");
    QTest::addColumn<QString>("expected");

    QTest::newRow("blank line hides the rest")
        << QByteArray("a.dat D\n\nb.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: blank or holds a single field");
    QTest::newRow("single field ends the list")
        << QByteArray("a.dat D\nb.dat\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: blank or holds a single field");
    QTest::newRow("blank line in folders.txt")
        << QByteArray("a.dat D\n") << QByteArray("x\n \ny\n")
        << QStringLiteral("folders.txt: line 2: blank or holds a single field");
    QTest::newRow("path leaving the folder")
        << QByteArray("a.dat D\n../a.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: ../a.dat leaves the installation folder");
    QTest::newRow("drive path in folders.txt")
        << QByteArray("a.dat D\n") << QByteArray("C:/games\n")
        << QStringLiteral("folders.txt: line 1: C:/games leaves the installation folder");
    QTest::newRow("uppercase digest")
        << QByteArray("a.dat U\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 1: a.dat: the digest is not 64 lowercase hex");
    QTest::newRow("listed twice") << QByteArray("a.dat D\na.dat D\n") << QByteArray()
                                  << QStringLiteral("patchlist.txt: line 2: a.dat is listed again");
    QTest::newRow("name the patcher changes")
        << QByteArray("a.dat D\na. D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: a.: ends in its only dot");
    // Another spelling of one file: the patcher takes the first line only.
    QTest::newRow("same file, dot level")
        << QByteArray("a.dat D\n./a.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: ./a.dat names the same file as line 1 (a.dat);"
                          " the patcher fetches that file once, as the first line says");
    QTest::newRow("same file, escaped letter")
        << QByteArray("%61.dat D\na.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: a.dat names the same file as line 1 (%61.dat)");
    QTest::newRow("same file, backslash")
        << QByteArray("sub/a.dat D\nsub\\a.dat D\n") << QByteArray("sub\n")
        << QStringLiteral("line 2: sub\\x5ca.dat names the same file as line 1 (sub/a.dat)");
    QTest::newRow("same file, dot last")
        << QByteArray("a.dat D\nb. D\nb D\n") << QByteArray()
        << QStringLiteral("line 3: b names the same file as line 2 (b.)");
    QTest::newRow("dot level alone")
        << QByteArray("./a.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 1: ./a.dat has an empty or \".\" folder level; the"
                          " patcher reads it as a.dat");
    QTest::newRow("escaped dots leave")
        << QByteArray("a.dat D\n%2E%2E/a.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: %2E%2E/a.dat leaves the installation folder");
    QTest::newRow("names no file") << QByteArray("a.dat D\n%2E D\n") << QByteArray()
                                   << QStringLiteral("patchlist.txt: line 2: %2E names no file");
    QTest::newRow("decoded name Windows refuses")
        << QByteArray("a.dat D\nb%3F.dat D\n") << QByteArray()
        << QStringLiteral("patchlist.txt: line 2: b?.dat: holds a character that Windows");
    QTest::newRow("escaped folder leaves")
        << QByteArray("a.dat D\n") << QByteArray("%2E%2E\n")
        << QStringLiteral("folders.txt: line 1: %2E%2E leaves the installation folder");
    QTest::newRow("no patchlist.txt")
        << QByteArray("<none>") << QByteArray() << QStringLiteral("patchlist.txt is missing");
}

void tst_patchkit::checkReportsListFaults()
{
    QFETCH(QByteArray, patchList);
    QFETCH(QByteArray, folderList);
    QFETCH(QString, expected);

    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "a.dat", "a"));
    QVERIFY(writeTreeFile(root, "b.dat", "a"));
    if (patchList != "<none>") {
        patchList.replace(" D", " " + sha256Hex("a"));
        patchList.replace(" U", " " + sha256Hex("a").toUpper());
        QVERIFY(writeTreeFile(root, "patchlist.txt", patchList));
    }
    QVERIFY(writeTreeFile(root, "folders.txt", folderList));

    const PatchkitRun run = runPatchkit({QStringLiteral("check"), root});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(QString::fromUtf8(run.out).contains(expected), run.out.constData());
}

void tst_patchkit::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments"); // "DIR" stands for an existing directory
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // on stderr, or on stdout for exit code 0

    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << QStringLiteral("3  refused input");
    QTest::newRow("help after a command")
        << QStringList{QStringLiteral("make"), QStringLiteral("-h")} << 0
        << QStringLiteral("Exit codes:");
    QTest::newRow("nothing") << QStringList() << 2 << QStringLiteral("no command given");
    QTest::newRow("unknown command") << QStringList{QStringLiteral("build"), QStringLiteral("DIR")}
                                     << 2 << QStringLiteral("unknown command 'build'");
    QTest::newRow("no directory") << QStringList{QStringLiteral("make")} << 2
                                  << QStringLiteral("needs the game directory");
    QTest::newRow("two directories")
        << QStringList{QStringLiteral("check"), QStringLiteral("DIR"), QStringLiteral("DIR")} << 2
        << QStringLiteral("one directory only");
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("make"), QStringLiteral("--fast"), QStringLiteral("DIR")} << 2
        << QStringLiteral("unknown option '--fast'");
    QTest::newRow("exclude without pattern")
        << QStringList{QStringLiteral("make"), QStringLiteral("DIR"), QStringLiteral("--exclude")}
        << 2 << QStringLiteral("needs a value");
    QTest::newRow("empty pattern")
        << QStringList{QStringLiteral("make"), QStringLiteral("--exclude="), QStringLiteral("DIR")}
        << 2 << QStringLiteral("empty --exclude pattern");
    QTest::newRow("jobs not a number") << QStringList{QStringLiteral("make"), QStringLiteral("-j"),
                                                      QStringLiteral("two"), QStringLiteral("DIR")}
                                       << 2 << QStringLiteral("--jobs wants a number");
    QTest::newRow("jobs zero") << QStringList{QStringLiteral("make"), QStringLiteral("--jobs=0"),
                                              QStringLiteral("DIR")}
                               << 2 << QStringLiteral("--jobs wants a number");
    QTest::newRow("values attached to short options")
        << QStringList{QStringLiteral("make"), QStringLiteral("-j2"), QStringLiteral("-x*.dat"),
                       QStringLiteral("-q"), QStringLiteral("DIR")}
        << 0 << QString();
    QTest::newRow("sign belongs to make")
        << QStringList{QStringLiteral("check"), QStringLiteral("--sign"), QStringLiteral("k.pem"),
                       QStringLiteral("DIR")}
        << 2 << QStringLiteral("--sign belongs to 'make'");
    QTest::newRow("key belongs to check")
        << QStringList{QStringLiteral("make"), QStringLiteral("--key=k.pem"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("--key belongs to 'check'");
    QTest::newRow("serial without sign")
        << QStringList{QStringLiteral("make"), QStringLiteral("--serial"), QStringLiteral("5"),
                       QStringLiteral("DIR")}
        << 2 << QStringLiteral("--serial needs 'make --sign'");
    QTest::newRow("serial with leading zero")
        << QStringList{QStringLiteral("make"), QStringLiteral("--sign=k.pem"),
                       QStringLiteral("--serial=07"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("--serial wants a whole number");
    QTest::newRow("serial beyond 2^63-1")
        << QStringList{QStringLiteral("make"), QStringLiteral("--sign=k.pem"),
                       QStringLiteral("--serial=9223372036854775808"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("--serial wants a whole number");
    QTest::newRow("serial leaving no room above it")
        << QStringList{QStringLiteral("make"), QStringLiteral("--sign=k.pem"),
                       QStringLiteral("--serial=9223372036854775807"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("would leave no room for later sets");
    QTest::newRow("valid days without sign")
        << QStringList{QStringLiteral("make"), QStringLiteral("--valid-days=30"),
                       QStringLiteral("DIR")}
        << 2 << QStringLiteral("--valid-days needs 'make --sign'");
    QTest::newRow("valid days in keygen")
        << QStringList{QStringLiteral("keygen"), QStringLiteral("--valid-days=30"),
                       QStringLiteral("a.key"), QStringLiteral("a.pem")}
        << 2 << QStringLiteral("'keygen' takes its two files");
    for (const char *days : {"0", "3651", "-1", "07", "1.5", "thirty"})
        QTest::newRow(qPrintable(QStringLiteral("valid days ") + QLatin1String(days)))
            << QStringList{QStringLiteral("make"), QStringLiteral("--sign=k.pem"),
                           QStringLiteral("--valid-days"), QLatin1String(days),
                           QStringLiteral("DIR")}
            << 2 << QStringLiteral("--valid-days wants a whole number of days from 1 to 3650");
    QTest::newRow("serial just past half the range")
        << QStringList{QStringLiteral("make"), QStringLiteral("--sign=k.pem"),
                       QStringLiteral("--serial=4611686018427387904"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("use at most 4611686018427387903");
    QTest::newRow("keygen with one file")
        << QStringList{QStringLiteral("keygen"), QStringLiteral("only.pem")} << 2
        << QStringLiteral("needs two files");
    QTest::newRow("unknown short option")
        << QStringList{QStringLiteral("make"), QStringLiteral("-v"), QStringLiteral("DIR")} << 2
        << QStringLiteral("unknown option '-v'");
    QTest::newRow("missing directory")
        << QStringList{QStringLiteral("make"), QStringLiteral("DIR/nowhere")} << 3
        << QStringLiteral("nowhere");
    QTest::newRow("a file, not a directory")
        << QStringList{QStringLiteral("check"), QStringLiteral("DIR/a.dat")} << 3
        << QStringLiteral("a.dat is not a directory");
    // Read without a stream that throws: the system's reason, not the library's.
    QTest::newRow("a folder as the public key")
        << QStringList{QStringLiteral("check"), QStringLiteral("--key"), QStringLiteral("DIR"),
                       QStringLiteral("DIR")}
        << 3 << QStringLiteral("cannot read DIR: Is a directory");
    QTest::newRow("a folder as the private key")
        << QStringList{QStringLiteral("make"), QStringLiteral("--sign"), QStringLiteral("DIR"),
                       QStringLiteral("DIR")}
        << 3 << QStringLiteral("cannot read DIR: Is a directory; nothing was written");
    QTest::newRow("options after --")
        << QStringList{QStringLiteral("make"), QStringLiteral("--"), QStringLiteral("-x")} << 3
        << QStringLiteral("-x");
}

void tst_patchkit::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    QVERIFY(writeTreeFile(game.path(), "a.dat", "a"));
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^DIR")), game.path());
    message.replace(QStringLiteral("DIR"), game.path());

    const PatchkitRun run = runPatchkit(arguments);
    QCOMPARE(run.exitCode, exitCode);
    const QByteArray &text = exitCode == 0 ? run.out : run.err;
    QVERIFY2(QString::fromUtf8(text).contains(message), text.constData());
    if (exitCode == 2)
        QVERIFY(run.err.contains("Try 'corvan2-patchkit --help'."));
    // Only a make that ran writes lists; "-x*.dat" left a.dat out of them.
    const QByteArray written = readWholeFile(game.filePath(QStringLiteral("patchlist.txt")));
    QCOMPARE(written, QByteArray(message.isEmpty() ? "" : "<unreadable>"));
}

void tst_patchkit::keygenKeepsThePrivateKeyToItsOwner()
{
    QTemporaryDir keys(QDir::currentPath() + QStringLiteral("/keys-XXXXXX"));
    const QString privateKey = keys.filePath(QStringLiteral("private.pem"));
    const QString publicKey = keys.filePath(QStringLiteral("public.pem"));
    const mode_t oldMask = ::umask(0); // even a careless umask leaves it private
    const PatchkitRun run = runPatchkit({QStringLiteral("keygen"), privateKey, publicKey});
    ::umask(oldMask);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("key id "), run.out.constData());
    struct stat info
    {};
    QCOMPARE(::stat(QFile::encodeName(privateKey).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    const QByteArray privateText = readWholeFile(privateKey);
    QVERIFY(privateText.startsWith("-----BEGIN PRIVATE KEY-----"));
    const std::string keyId =
        ListSignature::keyIdOfPublicKey(readWholeFile(publicKey).toStdString());
    QVERIFY(!keyId.empty());
    QVERIFY(run.out.contains(QByteArray::fromStdString(keyId)));

    // Existing files are never overwritten, and a failed run leaves nothing.
    const QString fresh = keys.filePath(QStringLiteral("fresh.pem"));
    for (const QStringList &files :
         {QStringList{privateKey, fresh}, QStringList{fresh, publicKey}}) {
        const PatchkitRun again = runPatchkit(QStringList{QStringLiteral("keygen")} + files);
        QCOMPARE(again.exitCode, 3);
        QVERIFY2(again.err.contains("File exists"), again.err.constData());
        QCOMPARE(readWholeFile(privateKey), privateText);
        QCOMPARE(ListSignature::keyIdOfPublicKey(readWholeFile(publicKey).toStdString()), keyId);
        QVERIFY(!QFile::exists(fresh));
    }
}

void tst_patchkit::makeSignsTheListsItWrites()
{
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "data/a.dat", "a"));
    QVERIFY(writeTreeFile(root, "patchlist.sig", "an old signature"));
    QVERIFY(writeTreeFile(root, "patchlist.serial", "12\n")); // a test install in the tree
    QVERIFY(writeTreeFile(root, "patchlist.serial.copy", "12\n"));
    QVERIFY(writeTreeFile(root, "data/patchlist.sig", "only the top-level one is the patcher's"));
    const QString privateKey = QDir::current().filePath(QStringLiteral("sign.key"));
    const QString publicKey = QDir::current().filePath(QStringLiteral("sign.pem"));
    QFile::remove(privateKey);
    QFile::remove(publicKey);
    QCOMPARE(runPatchkit({QStringLiteral("keygen"), privateKey, publicKey}).exitCode, 0);

    const std::time_t before = std::time(nullptr);
    const int validDays = 30;
    const QStringList expiring{QStringLiteral("--valid-days"), QString::number(validDays)};
    for (const QStringList &serial :
         {QStringList(), expiring, QStringList{QStringLiteral("--serial=42")}}) {
        const PatchkitRun run =
            runPatchkit(QStringList{QStringLiteral("make"), QStringLiteral("--sign"), privateKey} +
                        serial + QStringList{root});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("signed them in patchlist.sig"), run.out.constData());

        const QByteArray patchList = readWholeFile(root + QStringLiteral("/patchlist.txt"));
        const QByteArray folderList = readWholeFile(root + QStringLiteral("/folders.txt"));
        QCOMPARE(
            lines(patchList).filter(QStringLiteral("patchlist.s")),
            QStringList{QStringLiteral("data/patchlist.sig ") +
                        QString::fromLatin1(sha256Hex("only the top-level one is the patcher's"))});
        ListSignature signature;
        std::string error;
        QVERIFY2(ListSignature::parse(
                     readWholeFile(root + QStringLiteral("/patchlist.sig")).toStdString(),
                     &signature, &error),
                 error.c_str());
        if (serial.isEmpty() || serial == expiring) { // the signing time in UTC seconds
            QVERIFY(signature.serial >= std::uint64_t(before));
            QVERIFY(signature.serial <= std::uint64_t(std::time(nullptr)));
        } else {
            QCOMPARE(signature.serial, std::uint64_t(42));
        }
        // Only an asked-for expiry, counted from the signing time.
        QCOMPARE(signature.expiry.has_value(), serial == expiring);
        if (signature.expiry) {
            QCOMPARE(*signature.expiry, signature.serial + std::uint64_t(validDays) * 86400);
            QVERIFY2(run.out.contains(
                         "valid until " +
                         QByteArray::fromStdString(ListSignature::utcText(*signature.expiry))),
                     run.out.constData());
            const PatchkitRun check =
                runPatchkit({QStringLiteral("check"), QStringLiteral("--key"), publicKey, root});
            QCOMPARE(check.exitCode, 0);
            QVERIFY2(check.out.contains("patchlist.sig is valid, serial " +
                                        QByteArray::number(qulonglong(signature.serial)) +
                                        ", expires "),
                     check.out.constData());
        }
        QVERIFY(signature.verify(readWholeFile(publicKey).toStdString(), patchList.toStdString(),
                                 folderList.toStdString()));
    }
    const PatchkitRun check =
        runPatchkit({QStringLiteral("check"), QStringLiteral("--key"), publicKey, root});
    QCOMPARE(check.exitCode, 0);
    QVERIFY2(check.out.contains("patchlist.sig is valid, serial 42"), check.out.constData());
    QVERIFY2(!check.out.contains("unlisted"), check.out.constData());

    // Not a private key: nothing written.
    const QByteArray before2 = readWholeFile(root + QStringLiteral("/patchlist.sig"));
    const PatchkitRun wrongKey =
        runPatchkit({QStringLiteral("make"), QStringLiteral("--sign"), publicKey, root});
    QCOMPARE(wrongKey.exitCode, 3);
    QVERIFY2(wrongKey.err.contains("nothing was written"), wrongKey.err.constData());
    QCOMPARE(readWholeFile(root + QStringLiteral("/patchlist.sig")), before2);
}

void tst_patchkit::checkKeyRefusesBadSignatures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("missing") << QStringLiteral("remove") << QByteArray("patchlist.sig is missing");
    QTest::newRow("truncated") << QStringLiteral("truncate")
                               << QByteArray("patchlist.sig is broken: ");
    QTest::newRow("another key") << QStringLiteral("other key")
                                 << QByteArray("patchlist.sig was made by another key");
    QTest::newRow("list changed after signing")
        << QStringLiteral("edit list") << QByteArray("patchlist.sig does not match");
    QTest::newRow("expired") << QStringLiteral("expired")
                             << QByteArray("patchlist.sig expired at ");
    QTest::newRow("expiry field damaged")
        << QStringLiteral("damage expiry")
        << QByteArray("patchlist.sig is broken: the expires line is missing or malformed");
    QTest::newRow("expiry moved later")
        << QStringLiteral("move expiry") << QByteArray("patchlist.sig does not match");
    QTest::newRow("not a key") << QStringLiteral("bad key") << QByteArray();
}

void tst_patchkit::checkKeyRefusesBadSignatures()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, line);
    QTemporaryDir game(QDir::currentPath() + QStringLiteral("/game-XXXXXX"));
    QTemporaryDir keys(QDir::currentPath() + QStringLiteral("/keys-XXXXXX"));
    const QString root = game.path();
    QVERIFY(writeTreeFile(root, "data/a.dat", "a"));
    for (const char *name : {"own", "other"})
        QCOMPARE(
            runPatchkit({QStringLiteral("keygen"), keys.filePath(name + QStringLiteral(".key")),
                         keys.filePath(name + QStringLiteral(".pem"))})
                .exitCode,
            0);
    const QString signer =
        keys.filePath(fault == QLatin1String("other key") ? QStringLiteral("other.key")
                                                          : QStringLiteral("own.key"));
    QCOMPARE(runPatchkit({QStringLiteral("make"), QStringLiteral("--sign"), signer,
                          QStringLiteral("--valid-days=1"), root})
                 .exitCode,
             0);
    const QString signature = root + QStringLiteral("/patchlist.sig");
    const QByteArray expiryLine = lines(readWholeFile(signature))
                                      .filter(QRegularExpression(QStringLiteral("^expires ")))
                                      .value(0)
                                      .toLatin1();
    QVERIFY(!expiryLine.isEmpty());
    if (fault == QLatin1String("damage expiry") || fault == QLatin1String("move expiry")) {
        const QByteArray value = fault == QLatin1String("damage expiry")
                                     ? QByteArray("17x")
                                     : QByteArray::number(expiryLine.mid(8).toULongLong() + 86400);
        QVERIFY(writeTreeFile(root, "patchlist.sig",
                              readWholeFile(signature).replace(expiryLine, "expires " + value)));
    }
    if (fault == QLatin1String("expired")) {
        // The tool signs only future expiries: openssl signs a past one.
        const std::uint64_t past = std::uint64_t(std::time(nullptr)) - 60;
        const QByteArray file = opensslSignatureFile(
            keys.filePath(QStringLiteral("own.key")), keys.filePath(QStringLiteral("own.pem")), 7,
            past, readWholeFile(root + QStringLiteral("/patchlist.txt")),
            readWholeFile(root + QStringLiteral("/folders.txt")));
        QVERIFY(!file.isEmpty());
        QVERIFY(writeTreeFile(root, "patchlist.sig", file));
    }
    if (fault == QLatin1String("remove"))
        QVERIFY(QFile::remove(signature));
    if (fault == QLatin1String("truncate"))
        QVERIFY(QFile::resize(signature, QFileInfo(signature).size() - 10));
    if (fault == QLatin1String("edit list"))
        QVERIFY(writeTreeFile(root, "folders.txt", "data\nmore\n"));
    const QString key = fault == QLatin1String("bad key")
                            ? keys.filePath(QStringLiteral("own.key"))
                            : keys.filePath(QStringLiteral("own.pem"));

    const PatchkitRun check =
        runPatchkit({QStringLiteral("check"), QStringLiteral("--key"), key, root});
    if (line.isEmpty()) {
        QCOMPARE(check.exitCode, 3);
        QVERIFY2(check.err.contains("is not an Ed25519 public key"), check.err.constData());
        return;
    }
    QCOMPARE(check.exitCode, 1);
    QVERIFY2(check.out.contains(line), check.out.constData());
}

PATCHER_TEST_CLASS(tst_patchkit)
#include "tst_patchkit.moc"
