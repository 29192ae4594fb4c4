#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/folderhandle.h"
#include "verify/replacementfile.h"

// A file of the installation is replaced only once its new version is
// complete, and never through a link: a sentinel folder outside the
// installation must come through every case byte for byte.
class tst_replacementfile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commitReplacesAndKeepsMode();
    void discardLeavesOldVersion();
    void refusals_data();
    void refusals();
    void hardLinkIsReplacedNotWrittenThrough();
    void folderCreationStopsAtLinks();
    void resumeNeedsFileAndNote();
    void writeErrorCarriesSystemText();

private:
    // What the sentinel folder holds, name -> bytes.
    QMap<QString, QByteArray> sentinel() const;

    QString outside;
    QMap<QString, QByteArray> sentinelBefore;
    QString home;
};

void tst_replacementfile::init()
{
    home = QDir::currentPath();
    const QString root = home + QStringLiteral("/case");
    QDir(root).removeRecursively();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/install/data")));
    outside = root + QStringLiteral("/outside");
    QVERIFY(writeTestFile(outside + QStringLiteral("/secret.dat"), "outside, keep me\n"));
    QVERIFY(writeTestFile(outside + QStringLiteral("/data/a.bin"), "outside a.bin\n"));
    sentinelBefore = sentinel();
    QVERIFY(QDir::setCurrent(root + QStringLiteral("/install")));
}

void tst_replacementfile::cleanup()
{
    QDir::setCurrent(home);
    QCOMPARE(sentinel(), sentinelBefore);
}

QMap<QString, QByteArray> tst_replacementfile::sentinel() const
{
    QMap<QString, QByteArray> files;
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
    QTest::newRow("dangling symlink") << "dangling"
                                      << "data/new.bin" << link;
    QTest::newRow("FIFO") << "fifo"
                          << "data/pipe" << notRegular;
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
    QVERIFY(!folder.open("up/new/level", FolderHandle::Mode::CreateMissing));
    QCOMPARE(folder.failure(), FolderHandle::Failure::Link);
    QVERIFY(!QFileInfo::exists(outside + "/new"));

    QVERIFY(folder.open("made/a/b", FolderHandle::Mode::CreateMissing));
    QVERIFY(QFileInfo("made/a/b").isDir());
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
        QVERIFY(file.open("data/big.bin", true));
        QCOMPARE(file.size(), qint64(11));
        QCOMPARE(file.resumeNote(), std::string("\"etag-1\""));
        QVERIFY(file.write("second half", 11));
        QVERIFY(file.commit());
    }
    QCOMPARE(readTestFile("data/big.bin"), QByteArray("first half|second half"));

    // A part without its note can't be validated: it starts over.
    QVERIFY(writeTestFile(QString("data/c.bin") + ReplacementFile::temporarySuffix, "stale"));
    ReplacementFile file;
    QVERIFY(file.open("data/c.bin", true));
    QCOMPARE(file.size(), qint64(0));
    file.discard();
    QVERIFY(!QFileInfo::exists(QString("data/c.bin") + ReplacementFile::temporarySuffix));
}

void tst_replacementfile::writeErrorCarriesSystemText()
{
    // A file size limit makes write() fail the way a full disk does, with
    // errno set, without needing a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    ReplacementFile file;
    QVERIFY(file.open("data/big.bin"));
    const QByteArray block(8192, 'x');
    const bool written = file.write(block.constData(), std::size_t(block.size()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(!written);
    QCOMPARE(QString::fromStdString(file.errorString()), QStringLiteral("File too large"));
}

PATCHER_TEST_CLASS(tst_replacementfile)
#include "tst_replacementfile.moc"
