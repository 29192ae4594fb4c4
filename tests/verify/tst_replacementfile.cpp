/*
 * Runs ReplacementFile against a real file system: a file is opened, written and then committed,
 * kept or discarded, and the test looks at what is left on disk. init() builds a new case/ tree,
 * notes the bytes of outside/ and makes install/ the current folder, which relative paths such as
 * data/a.bin count on; cleanup() goes back and compares outside/ with the notes. Later tests cover
 * the folder handles below it: sharing one, and keeping a limited number open in OpenFolders.
 * These count descriptors through /proc/self/fd, which ties them to Linux.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/folderhandle.h"
#include "files/namedigest.h"
#include "files/openfolders.h"
#include "files/replacementfile.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/sha256stream.h"

// A file of the installation is replaced only once its new version is
// complete, and never through a link: a sentinel folder outside the
// installation must come through every case byte for byte.
class tst_replacementfile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these two around each test function and, for a test with rows, around each
    // row, so no case sees the files of the one before.
    void init();
    void cleanup();

    void commitReplacesAndKeepsMode();
    void discardLeavesOldVersion();
    void refusals_data();
    void refusals();
    void hardLinkIsReplacedNotWrittenThrough();
    void folderCreationStopsAtLinks();
    void resumeNeedsFileAndNote();
    void longNamesHaveRoom_data();
    void longNamesHaveRoom();
    void olderPartIsTakenOver_data();
    void olderPartIsTakenOver();
    void restartDropsTheNote();
    void temporaryNames_data();
    void temporaryNames();
    void nameHashIsSha256_data();
    void nameHashIsSha256();
    void writeErrorCarriesSystemText();
    void staleSideFilesGo_data();
    void staleSideFilesGo();
    void noteGoesWithItsPart_data();
    void noteGoesWithItsPart();
    void targetSizeIsTheInstalledOne_data();
    void targetSizeIsTheInstalledOne();
    void sharedFolderOutlivesItsOpener();
    void openFoldersServeOneFolderMany();
    void openFoldersRememberNoFailure_data();
    void openFoldersRememberNoFailure();
    void openFoldersKeepFewOpen();

private:
    // What the sentinel folder holds, name -> bytes.
    QMap<QString, QByteArray> sentinel() const;

    QString outside;
    QMap<QString, QByteArray> sentinelBefore;
    QString home;
};

void tst_replacementfile::init()
{
    // Read anew for each case, so cleanup() must have gone back: otherwise the next tree would be
    // built inside install/ of the last one.
    home = QDir::currentPath();
    const QString root = home + QStringLiteral("/case");
    QDir(root).removeRecursively();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/install/data")));
    outside = root + QStringLiteral("/outside");
    QVERIFY(writeTestFile(outside + QStringLiteral("/secret.dat"), "outside, keep me\n"));
    // The same path exists under install/ in several tests, so a write through a linked folder
    // would change bytes here that cleanup() compares.
    QVERIFY(writeTestFile(outside + QStringLiteral("/data/a.bin"), "outside a.bin\n"));
    sentinelBefore = sentinel();
    QVERIFY(QDir::setCurrent(root + QStringLiteral("/install")));
}

void tst_replacementfile::cleanup()
{
    // Goes first, because a failed QCOMPARE returns at once and would leave install/ as the
    // current folder.
    QDir::setCurrent(home);
    QCOMPARE(sentinel(), sentinelBefore);
}

QMap<QString, QByteArray> tst_replacementfile::sentinel() const
{
    QMap<QString, QByteArray> files;
    // Hidden and System bring in names with a leading dot and broken links, so a part left in the
    // outside folder counts as a difference. Empty folders and file modes are not in the map.
    QDirIterator it(outside, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readTestFile(path));
    }
    return files;
}

void tst_replacementfile::commitReplacesAndKeepsMode()
{
    QVERIFY(writeTestFile("data/game.exe", "old"));
    // The new file must take over the old one's mode, so the old one gets an execute bit that a
    // freshly created file would normally lack.
    QVERIFY(::chmod("data/game.exe", 0750) == 0);
    ReplacementFile file;
    QVERIFY2(file.open("data/game.exe"), file.errorString().c_str());
    QVERIFY(file.write("new version", 11));
    QCOMPARE(readTestFile("data/game.exe"), QByteArray("old")); // untouched until commit
    QVERIFY(file.commit());
    QCOMPARE(readTestFile("data/game.exe"), QByteArray("new version"));
    QCOMPARE(int(QFileInfo("data/game.exe").permissions() & QFileDevice::ExeOwner),
             int(QFileDevice::ExeOwner));
    QVERIFY(!QFileInfo::exists(QString::fromStdString(file.temporaryPath())));
}

void tst_replacementfile::discardLeavesOldVersion()
{
    QVERIFY(writeTestFile("data/a.bin", "working old version"));
    {
        ReplacementFile file;
        QVERIFY(file.open("data/a.bin"));
        QVERIFY(file.write("half of the n", 13));
        // Destroyed without commit: the way a failed or quit transfer ends.
    }
    QCOMPARE(readTestFile("data/a.bin"), QByteArray("working old version"));
    // The part's name begins with a dot, so without Hidden a leftover part would go unseen.
    QCOMPARE(QDir("data").entryList(QDir::Files | QDir::Hidden), QStringList{"a.bin"});
}

void tst_replacementfile::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("failure");

    const int link = int(ReplacementFile::Failure::Link);
    const int notRegular = int(ReplacementFile::Failure::NotRegular);
    const int systemError = int(ReplacementFile::Failure::SystemError);
    QTest::newRow("file is a symlink") << "filelink"
                                       << "data/a.bin" << link;
    QTest::newRow("folder is a symlink") << "folderlink"
                                         << "linked/a.bin" << link;
    QTest::newRow("link deeper in the path") << "deeplink"
                                             << "data/linked/a.bin" << link;
    // The link's target doesn't exist, so a test for existence that follows links would report no
    // file and let the name be created. It has to be refused as a link.
    QTest::newRow("dangling symlink") << "dangling"
                                      << "data/new.bin" << link;
    QTest::newRow("FIFO") << "fifo"
                          << "data/pipe" << notRegular;
    // The setup named folder has no branch in refusals(): init() has already made data. A folder
    // as the target is reported as a system error, not as NotRegular like the FIFO.
    QTest::newRow("folder") << "folder"
                            << "data" << systemError;
    QTest::newRow("path ends in a slash") << "folder"
                                          << "data/" << systemError;
}

void tst_replacementfile::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, target);
    QFETCH(int, failure);

    const QByteArray out = QFile::encodeName(outside);
    if (setup == "filelink")
        QVERIFY(::symlink((out + "/secret.dat").constData(), "data/a.bin") == 0);
    else if (setup == "folderlink")
        QVERIFY(::symlink((out + "/data").constData(), "linked") == 0);
    else if (setup == "deeplink")
        QVERIFY(::symlink((out + "/data").constData(), "data/linked") == 0);
    else if (setup == "dangling")
        QVERIFY(::symlink((out + "/created-through-link").constData(), "data/new.bin") == 0);
    else if (setup == "fifo")
        QVERIFY(::mkfifo("data/pipe", 0600) == 0); // opening it would block

    ReplacementFile file;
    QVERIFY(!file.open(target.toStdString()));
    QCOMPARE(int(file.failure()), failure);
    QVERIFY(!file.errorString().empty());
    QVERIFY(!QFileInfo::exists(outside + "/created-through-link"));
}

void tst_replacementfile::hardLinkIsReplacedNotWrittenThrough()
{
    // Both names share one file on disk, so writing in place would change secret.dat as well;
    // commit() must put a new file under the name. link() needs both names on one file system,
    // which the common case/ folder gives.
    QVERIFY(::link(QFile::encodeName(outside + "/secret.dat").constData(), "data/a.bin") == 0);
    ReplacementFile file;
    QVERIFY(file.open("data/a.bin"));
    QVERIFY(file.write("patched", 7));
    QVERIFY(file.commit());
    QCOMPARE(readTestFile("data/a.bin"), QByteArray("patched"));
    // cleanup() checks that the other name still holds the old bytes.
}

void tst_replacementfile::folderCreationStopsAtLinks()
{
    QVERIFY(::symlink(QFile::encodeName(outside).constData(), "up") == 0);
    FolderHandle folder;
    // The walk must stop at up itself and make neither new nor level behind it.
    QVERIFY(!folder.open("up/new/level", FolderHandle::Mode::CreateMissing));
    QCOMPARE(folder.failure(), FolderHandle::Failure::Link);
    // Checked here because sentinel() lists files alone, so an empty folder made outside would
    // slip past cleanup().
    QVERIFY(!QFileInfo::exists(outside + "/new"));

    QVERIFY(folder.open("made/a/b", FolderHandle::Mode::CreateMissing));
    QVERIFY(QFileInfo("made/a/b").isDir());
    // A backslash separates folders as a slash does, and one handle can be opened again after a
    // failure or a success.
    QVERIFY(folder.open("made\\a", FolderHandle::Mode::OpenExisting));
    QVERIFY(!folder.open("made/none", FolderHandle::Mode::OpenExisting));
    QCOMPARE(folder.failure(), FolderHandle::Failure::Missing);
}

void tst_replacementfile::resumeNeedsFileAndNote()
{
    {
        ReplacementFile file;
        QVERIFY(file.open("data/big.bin"));
        QVERIFY(file.write("first half|", 11));
        QVERIFY(file.setResumeNote("\"etag-1\""));
        file.keep();
    }
    {
        ReplacementFile file;
        // true asks to go on with a kept part: the size starts at the 11 bytes already there and
        // write() appends to them.
        QVERIFY(file.open("data/big.bin", true));
        QCOMPARE(file.size(), qint64(11));
        QCOMPARE(file.resumeNote(), std::string("\"etag-1\""));
        QVERIFY(file.write("second half", 11));
        QVERIFY(file.commit());
    }
    QCOMPARE(readTestFile("data/big.bin"), QByteArray("first half|second half"));

    // A part without its note can't be validated: it starts over.
    const QString stale = QString::fromStdString(ReplacementFile::temporaryPathFor("data/c.bin"));
    QVERIFY(writeTestFile(stale, "stale"));
    ReplacementFile file;
    QVERIFY(file.open("data/c.bin", true));
    QCOMPARE(file.size(), qint64(0));
    file.discard();
    QVERIFY(!QFileInfo::exists(stale));
}

void tst_replacementfile::longNamesHaveRoom_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("240 bytes") << 240;
    // A suffix added to such a name would make it too long to create, so the side files need names
    // that don't grow with the target's.
    QTest::newRow("255 bytes, the most a name can have") << 255;
}

// A name that the file system holds has room for its part and note beside
// it: written, kept, continued and put in place.
void tst_replacementfile::longNamesHaveRoom()
{
    QFETCH(int, length);
    const std::string target = "data/" + std::string(std::size_t(length - 4), 'n') + ".bin";
    const std::string name = target.substr(5);
    // 30 bytes whatever the target's length: the 9 of .corvan2-, 16 hash digits and an ending of
    // 5, such as .part.
    QCOMPARE(ReplacementFile::temporaryNameFor(name).size(), std::size_t(30));
    QCOMPARE(ReplacementFile::noteNameFor(name).size(), std::size_t(30));
    {
        ReplacementFile file;
        QVERIFY2(file.open(target, true), file.errorString().c_str());
        QVERIFY(file.write("first|", 6));
        QVERIFY(file.setResumeNote("\"long\""));
        file.keep();
    }
    ReplacementFile file;
    QVERIFY2(file.open(target, true), file.errorString().c_str());
    QCOMPARE(file.size(), qint64(6));
    QCOMPARE(file.resumeNote(), std::string("\"long\""));
    QVERIFY(file.write("second", 6));
    QVERIFY2(file.commit(), file.errorString().c_str());
    QCOMPARE(readTestFile(QString::fromStdString(target)), QByteArray("first|second"));
    QCOMPARE(QDir("data").entryList(QDir::Files | QDir::Hidden),
             QStringList({QString::fromStdString(name)}));
}

void tst_replacementfile::olderPartIsTakenOver_data()
{
    QTest::addColumn<bool>("withNote");
    QTest::addColumn<bool>("newPartToo");
    QTest::addColumn<QByteArray>("continued"); // the part open() continues, or none

    QTest::newRow("part and note") << true << false << QByteArray("older|");
    QTest::newRow("part without its note") << false << false << QByteArray();
    QTest::newRow("a part under the new name wins") << true << true << QByteArray("newer|");
}

// A part that a patcher before the short names left beside its target
// (NAME.corvan2-download with its -resume note) is continued, not lost.
void tst_replacementfile::olderPartIsTakenOver()
{
    QFETCH(bool, withNote);
    QFETCH(bool, newPartToo);
    QFETCH(QByteArray, continued);

    // The old part must be gone at the end in the first row, where it was taken over, and still
    // there in the other two: without its note it can't be continued, and beside a newer part it
    // isn't needed.
    const QString legacy = QString("data/big.bin") + ReplacementFile::legacySuffix;
    const QString legacyNote = QString("data/big.bin") + ReplacementFile::legacyNoteSuffix;
    QVERIFY(writeTestFile(legacy, "older|"));
    if (withNote)
        QVERIFY(writeTestFile(legacyNote, "\"old\""));
    if (newPartToo) {
        QVERIFY(writeTestFile(
            QString::fromStdString(ReplacementFile::temporaryPathFor("data/big.bin")), "newer|"));
        QVERIFY(writeTestFile(QString::fromStdString(ReplacementFile::notePathFor("data/big.bin")),
                              "\"new\""));
    }
    ReplacementFile file;
    QVERIFY(file.open("data/big.bin", true));
    QCOMPARE(file.size(), qint64(continued.size()));
    QVERIFY(file.write("rest", 4));
    QVERIFY(file.commit());
    QCOMPARE(readTestFile("data/big.bin"), continued + "rest");
    // What was not taken over stays for the start's sweep (PartSweep).
    QCOMPARE(QFileInfo::exists(legacy), !withNote || newPartToo);
}

void tst_replacementfile::restartDropsTheNote()
{
    {
        ReplacementFile file;
        QVERIFY(file.open("data/big.bin"));
        QVERIFY(file.write("old bytes", 9));
        QVERIFY(file.setResumeNote("\"v1\""));
        file.keep();
    }
    {
        ReplacementFile file;
        QVERIFY(file.open("data/big.bin", true));
        QCOMPARE(file.size(), qint64(9));
        // restart() empties the part and must drop the note with it: the note vouches for the old
        // bytes, and left beside new ones it would let a later run continue from the wrong
        // content.
        QVERIFY(file.restart());
        QCOMPARE(file.resumeNote(), std::string());
        QVERIFY(file.write("new", 3));
        file.keep();
    }
    // Bytes without a validator cannot be continued.
    ReplacementFile file;
    QVERIFY(file.open("data/big.bin", true));
    QCOMPARE(file.size(), qint64(0));
    QVERIFY(
        !QFileInfo::exists(QString::fromStdString(ReplacementFile::notePathFor("data/big.bin"))));
}

void tst_replacementfile::temporaryNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("ours");

    const std::string part = ReplacementFile::temporaryNameFor("x.dat");
    const std::string note = ReplacementFile::noteNameFor("x.dat");
    QTest::newRow("part") << QByteArray::fromStdString(part) << true;
    QTest::newRow("note") << QByteArray::fromStdString(note) << true;
    QTest::newRow("older part") << QByteArray("x.dat.corvan2-download") << true;
    QTest::newRow("older note") << QByteArray("x.dat.corvan2-download-resume") << true;
    // An older name is the target's name plus a suffix; with nothing before the suffix there is no
    // target, so it isn't taken as one.
    QTest::newRow("older suffix alone") << QByteArray(".corvan2-download") << false;
    QTest::newRow("older note suffix alone") << QByteArray(".corvan2-download-resume") << false;
    // The new form is matched exactly: 16 lowercase hex digits between .corvan2- and a known
    // ending. Uppercase, 15 digits or another ending fail, so other files with the same prefix
    // don't match.
    QTest::newRow("uppercase digits") << QByteArray(".corvan2-0123456789ABCDEF.part") << false;
    QTest::newRow("15 digits") << QByteArray(".corvan2-0123456789abcde.part") << false;
    QTest::newRow("other ending") << QByteArray(".corvan2-0123456789abcdef.dat") << false;
    QTest::newRow("patchkit's temporary") << QByteArray(".corvan2-patchkit-a1b2c3") << false;
    QTest::newRow("game file") << QByteArray("x.dat") << false;
}

void tst_replacementfile::temporaryNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, ours);
    QCOMPARE(ReplacementFile::isTemporaryName(name.toStdString()), ours);
}

// The temporary names hash with the layer's own SHA-256: it must give
// OpenSSL's digest, or a part left by an earlier version is never found again.
// The lengths are those where the padding changes (55/56 bytes a block).
void tst_replacementfile::nameHashIsSha256_data()
{
    QTest::addColumn<int>("length");
    // SHA-256 appends one byte and an 8-byte length and fills up to blocks of 64. 55 + 9 is 64 and
    // fits one block, 56 needs a second; 119 + 9 is 128 and fits two, 120 needs a third.
    for (const int length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 255})
        QTest::addRow("%d bytes", length) << length;
}

void tst_replacementfile::nameHashIsSha256()
{
    QFETCH(int, length);
    std::string text;
    // Gives bytes from 0x20 to 0xFE, with no zero and many above 0x7F, where a signed char could
    // go wrong. The first are 0x20, 0x45 and 0x6A, and the sequence repeats after 223 bytes.
    for (int i = 0; i < length; ++i)
        text += char(0x20 + (i * 37) % 0xdf);
    Sha256Stream reference;
    reference.add(text.data(), text.size());
    QCOMPARE(sha256TextOf(text), reference.digestText());
}

void tst_replacementfile::writeErrorCarriesSystemText()
{
    // A file size limit makes write() fail the way a full disk does, with
    // errno set, without needing a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored above because its default action ends the process before write() can
    // return an error.
    struct rlimit old;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    struct rlimit small = old;
    // Just the soft limit goes down, so it can be raised again without privileges. 4096 is half of
    // the block below, so the write runs into the limit part of the way through.
    small.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    ReplacementFile file;
    QVERIFY(file.open("data/big.bin"));
    const QByteArray block(8192, 'x');
    // The result is stored and checked later: a failed QVERIFY here would return with the limit
    // still in force for the whole process.
    const bool written = file.write(block.constData(), std::size_t(block.size()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!written);
    QCOMPARE(QString::fromStdString(file.errorString()), QStringLiteral("File too large"));
}

namespace {

// Names in data/ besides the targets: what a run leaves behind.
QStringList sideFilesIn(const QString &folder, const QStringList &targets)
{
    // System lets broken links show and Hidden the dot names, so leftovers of those kinds are
    // listed too. Targets are bare names, not paths.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &target : targets)
        names.removeAll(target);
    return names;
}

// Compare two results of this rather than read one: the count takes in the standard streams and
// whatever else the process has open.
int openDescriptors()
{
    // Folders among them too: each entry is a link to what is open.
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

} // namespace

void tst_replacementfile::staleSideFilesGo_data()
{
    QTest::addColumn<QString>("left"); // "part", "note", "both", "note link"
    QTest::addColumn<bool>("reuse");

    // A stop between the removals of a part and its note leaves the note
    // alone; it must not outlive the next download of the file.
    QTest::newRow("note without its part, resuming") << "note" << true;
    QTest::newRow("note without its part") << "note" << false;
    QTest::newRow("part without its note, resuming") << "part" << true;
    QTest::newRow("part and note, not resuming") << "both" << false;
    // Reading through the link would take the outside file's text as a resume note, and the link
    // must be removed rather than what it points to.
    QTest::newRow("a link under the note's name, resuming") << "note link" << true;
}

// What an earlier run left under the part's and the note's names is gone
// once a new download of the file has started, and nothing is left beside
// the file once it is in place.
void tst_replacementfile::staleSideFilesGo()
{
    QFETCH(QString, left);
    QFETCH(bool, reuse);

    const QString part = QString::fromStdString(ReplacementFile::temporaryPathFor("data/a.bin"));
    const QString note = QString::fromStdString(ReplacementFile::notePathFor("data/a.bin"));
    if (left == "part" || left == "both")
        QVERIFY(writeTestFile(part, "stale bytes"));
    if (left == "note" || left == "both")
        QVERIFY(writeTestFile(note, "\"stale\""));
    if (left == "note link")
        QVERIFY(::symlink(QFile::encodeName(outside + "/secret.dat").constData(),
                          QFile::encodeName(note).constData()) == 0);

    ReplacementFile file;
    QVERIFY2(file.open("data/a.bin", reuse), file.errorString().c_str());
    QCOMPARE(file.size(), qint64(0));
    QCOMPARE(file.resumeNote(), std::string());
    QVERIFY(!QFileInfo(note).exists() && !QFileInfo(note).isSymLink());
    // The old bytes have to go before the first write: new written over stale bytes would
    // otherwise leave newle bytes.
    QCOMPARE(readTestFile(part), QByteArray());
    QVERIFY(file.write("new", 3));
    QVERIFY(file.commit());
    QCOMPARE(readTestFile("data/a.bin"), QByteArray("new"));
    QCOMPARE(sideFilesIn("data", {"a.bin"}), QStringList());
}

void tst_replacementfile::noteGoesWithItsPart_data()
{
    QTest::addColumn<QString>("end"); // "commit", "discard", "restart"

    QTest::newRow("put in place") << "commit";
    QTest::newRow("discarded") << "discard";
    QTest::newRow("restarted, then put in place") << "restart";
}

// A note written during a download goes with it, however the download ends.
void tst_replacementfile::noteGoesWithItsPart()
{
    QFETCH(QString, end);

    ReplacementFile file;
    QVERIFY(file.open("data/big.bin", true));
    QVERIFY(file.write("first", 5));
    QVERIFY(file.setResumeNote("\"v1\""));
    // Shows that the note really was on disk; without this the empty list at the end would prove
    // nothing about its removal.
    QVERIFY(
        QFileInfo::exists(QString::fromStdString(ReplacementFile::notePathFor("data/big.bin"))));
    if (end == "restart") {
        QVERIFY(file.restart());
        QVERIFY(file.write("again", 5));
    }
    if (end == "discard")
        file.discard();
    else
        QVERIFY(file.commit());
    QCOMPARE(sideFilesIn("data", {"big.bin"}), QStringList());
}

void tst_replacementfile::targetSizeIsTheInstalledOne_data()
{
    QTest::addColumn<int>("installed"); // bytes, -1: none
    QTest::newRow("no installed file") << -1;
    QTest::newRow("an empty one") << 0;
    QTest::newRow("five bytes") << 5;
}

void tst_replacementfile::targetSizeIsTheInstalledOne()
{
    QFETCH(int, installed);
    // -1 makes no file and 0 an empty one, and targetSize() must keep these two apart.
    if (installed >= 0)
        QVERIFY(writeTestFile("data/a.bin", QByteArray(installed, 'o')));
    ReplacementFile file;
    QVERIFY(file.open("data/a.bin", true));
    // These 20 bytes lie in the part, so targetSize() must still give the installed file's size,
    // not the size of what is being written.
    QVERIFY(file.write("a longer new version", 20));
    QCOMPARE(file.targetSize(), std::int64_t(installed));
}

void tst_replacementfile::sharedFolderOutlivesItsOpener()
{
    FolderHandle shared;
    {
        FolderHandle opener;
        QVERIFY(opener.open("data", FolderHandle::Mode::OpenExisting));
        shared = opener.share();
        // Fails on purpose after the share was made: error state belongs to each handle, so shared
        // must show none of it.
        QVERIFY(!opener.remove("nothing here"));
        QVERIFY(!opener.errorString().empty()); // its own failure, not the other's
    }
    QVERIFY(shared.isOpen());
    QVERIFY(shared.errorString().empty());
    NativeFile file;
    QVERIFY(shared.openFile("made.bin", FolderHandle::Access::CreateNew, &file));
    QVERIFY(file.writeAll("x", 1) && file.close());
    QCOMPARE(readTestFile("data/made.bin"), QByteArray("x"));
    QVERIFY(!FolderHandle().share().isOpen());
}

// The files of one folder go through one walk of it, each on its own.
void tst_replacementfile::openFoldersServeOneFolderMany()
{
    QVERIFY(QDir().mkpath("data/sub"));
    OpenFolders folders;
    const int before = openDescriptors();
    std::vector<std::unique_ptr<ReplacementFile>> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(std::make_unique<ReplacementFile>());
        const std::string target = "data/sub/f" + std::to_string(i) + ".bin";
        QVERIFY2(files.back()->open(target, true, &folders), files.back()->errorString().c_str());
        QVERIFY(files.back()->write(target.data(), target.size()));
    }
    // One descriptor for the folder, one for each file.
    QCOMPARE(openDescriptors(), before + 1 + 20);
    // Even numbers are committed and odd ones discarded, which leaves 10 of 20. One file's end
    // must not close the folder for the rest, and f4.bin holds its own path, so mixed-up files
    // would show.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i % 2 == 0)
            QVERIFY(files[i]->commit());
        else
            files[i]->discard();
    }
    QCOMPARE(QDir("data/sub").entryList(QDir::Files | QDir::Hidden).size(), 10);
    QCOMPARE(readTestFile("data/sub/f4.bin"), QByteArray("data/sub/f4.bin"));
    // The folder's descriptor may be shared, so both the files and folders let go before the count
    // has to be back where it began.
    files.clear();
    folders.clear();
    QCOMPARE(openDescriptors(), before);
}

void tst_replacementfile::openFoldersRememberNoFailure_data()
{
    QTest::addColumn<QString>("setup"); // "missing", "link"
    QTest::addColumn<int>("failure");
    QTest::newRow("missing, then made") << "missing" << int(ReplacementFile::Failure::SystemError);
    QTest::newRow("a link, then a folder") << "link" << int(ReplacementFile::Failure::Link);
}

// A folder that could not be opened is walked again for the next file: a
// link is refused each time, and a folder made meanwhile is found.
void tst_replacementfile::openFoldersRememberNoFailure()
{
    QFETCH(QString, setup);
    QFETCH(int, failure);

    if (setup == "link")
        QVERIFY(::symlink(QFile::encodeName(outside + "/data").constData(), "later") == 0);
    OpenFolders folders;
    for (int i = 0; i < 2; ++i) {
        ReplacementFile file;
        QVERIFY(!file.open("later/a.bin", false, &folders));
        QCOMPARE(int(file.failure()), failure);
    }
    // remove() runs in both rows and deletes the link itself, not the folder behind it. In the
    // missing row there is nothing to delete, so its failure is accepted.
    QVERIFY(QFile::remove("later") || setup == "missing");
    QVERIFY(QDir().mkdir("later"));
    ReplacementFile file;
    // Uses the object that saw two failures; had it stored them, the folder made just now would
    // not be found.
    QVERIFY2(file.open("later/a.bin", false, &folders), file.errorString().c_str());
    QVERIFY(file.write("in", 2));
    QVERIFY(file.commit());
    QCOMPARE(readTestFile("later/a.bin"), QByteArray("in"));
}

// Folders no file uses any more close as newer ones are opened.
void tst_replacementfile::openFoldersKeepFewOpen()
{
    const int before = openDescriptors();
    OpenFolders folders;
    // Three times as many folders as may stay open, so older ones have to close on the way. The
    // file ends with each round, which leaves its folder unused when the next is opened.
    for (int i = 0; i < 3 * int(OpenFolders::kept); ++i) {
        const std::string folder = "data/d" + std::to_string(i);
        QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
        ReplacementFile file;
        QVERIFY(file.open(folder + "/a.bin", true, &folders));
        QVERIFY(file.commit());
    }
    QCOMPARE(openDescriptors(), before + int(OpenFolders::kept));
    folders.clear();
    QCOMPARE(openDescriptors(), before);
}

PATCHER_TEST_CLASS(tst_replacementfile)
#include "tst_replacementfile.moc"
