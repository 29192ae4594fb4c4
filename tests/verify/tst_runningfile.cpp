/*
 * Tests swapping a program file for a new version on POSIX, and keeping the old one until the new
 * one has proved itself. init() builds an empty install tree below the starting folder and makes
 * it the current folder, so the cases can name their files with short relative paths. Each case
 * writes small files, calls RunningFile, then compares contents, permissions and the folder
 * listing. cleanup() must go back to the starting folder, because the next init() derives its tree
 * from the current one.
 */
#include <QDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include "files/runningfile.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"

// The POSIX side of replacing a file that may be running: a rename over it,
// nothing set aside. The Windows side runs under Wine (tests/windows).
class tst_runningfile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replacesWithoutSettingAside();
    void refusals_data();
    void refusals();
    void removesOnlyWhatWasSetAside();
    void keptVersionComesBack_data();
    void keptVersionComesBack();

private:
    // Absolute path of the starting folder, read in init() before the current folder changes and
    // needed by cleanup() to get back.
    QString home;
};

void tst_runningfile::init()
{
    // Without the return in cleanup() this would be the previous case's install folder, and the
    // trees would nest as case/install/case.
    home = QDir::currentPath();
    const QString root = home + QStringLiteral("/case");
    // Leftovers of an earlier run would show up in the folder listings that the cases compare.
    QDir(root).removeRecursively();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/install/bin")));
    QVERIFY(QDir::setCurrent(root + QStringLiteral("/install")));
}

void tst_runningfile::cleanup()
{
    QDir::setCurrent(home);
}

void tst_runningfile::replacesWithoutSettingAside()
{
    QVERIFY(writeTestFile("bin/patcher", "old program"));
    QVERIFY(writeTestFile("bin/patcher.new", "new program"));
    RunningFile running;
    QVERIFY2(running.replace("bin/patcher", "bin/patcher.new"), running.errorString().c_str());
    QCOMPARE(readTestFile("bin/patcher"), QByteArray("new program"));
    // The rename used up patcher.new, and no set-aside copy may be left. Hidden files are listed
    // too, so a leftover with a leading dot would also fail here.
    QCOMPARE(QDir("bin").entryList(QDir::Files | QDir::Hidden), QStringList{"patcher"});
    // The process id is the suffix: process 4711 gets "patcher.old-4711".
    QCOMPARE(RunningFile::setAsideName("patcher"), "patcher.old-" + std::to_string(::getpid()));
}

void tst_runningfile::refusals_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("newVersion");
    QTest::newRow("new version missing") << QByteArray("bin/patcher") << QByteArray("bin/absent");
    // The body does write patcher.new into the install folder, so this refusal comes from the
    // folder and not from a missing file.
    QTest::newRow("new version in another folder")
        << QByteArray("bin/patcher") << QByteArray("patcher.new");
    // Through the link both names lead to existing files in bin, so only the link itself can be
    // the reason.
    QTest::newRow("folder is a link")
        << QByteArray("linked/patcher") << QByteArray("linked/patcher.new");
}

void tst_runningfile::refusals()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, newVersion);
    QVERIFY(writeTestFile("bin/patcher", "old program"));
    QVERIFY(writeTestFile("bin/patcher.new", "new program"));
    QVERIFY(writeTestFile("patcher.new", "new program"));
    // Makes "linked" in the install folder, pointing to "bin" beside it.
    QVERIFY(QFile::link("bin", "linked"));
    RunningFile running;
    QVERIFY(!running.replace(target.toStdString(), newVersion.toStdString()));
    QVERIFY(!running.errorString().empty());
    QCOMPARE(readTestFile("bin/patcher"), QByteArray("old program"));
    QCOMPARE(readTestFile("bin/patcher.new"), QByteArray("new program"));
}

void tst_runningfile::removesOnlyWhatWasSetAside()
{
    // Just digits after "patcher.old-" mark a set-aside file: the ones ending in 12 and 7 go,
    // while "x", an empty suffix, another program's name and the program itself stay.
    for (const char *name : {"patcher.old-12", "patcher.old-7", "patcher.old-x", "patcher.old-",
                             "other.old-3", "patcher"})
        QVERIFY(writeTestFile(QStringLiteral("bin/") + name, "x"));
    // A folder and, below, a link carry fitting numbers but are no regular files, so they must
    // survive.
    QVERIFY(QDir("bin").mkdir("patcher.old-5"));
    QVERIFY(QFile::link("patcher", "bin/patcher.old-6"));
    RunningFile running;
    QCOMPARE(running.removeSetAside("bin/patcher"), 2);
    QCOMPARE(QDir("bin").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"other.old-3", "patcher", "patcher.old-", "patcher.old-5",
                          "patcher.old-6", "patcher.old-x"}));
}

void tst_runningfile::keptVersionComesBack_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QByteArray>("finalContent");
    QTest::addColumn<QStringList>("finalFiles");
    const QString aside = QString::fromStdString(RunningFile::setAsideName("patcher"));
    // The new version proved unusable: the kept one takes its place.
    QTest::newRow("restored") << "restore" << QByteArray("old program\n") << QStringList{"patcher"};
    // The new version did not arrive: the copy goes.
    QTest::newRow("download failed")
        << "putBack" << QByteArray("old program\n") << QStringList{"patcher"};
    // The new version proved itself: it stays until removeSetAside().
    QTest::newRow("new version runs")
        << "nothing" << QByteArray("new program\n") << QStringList{"patcher", aside};
}

// The old executable is kept beside the new one until that one runs; the
// download's rename over the running file leaves no name to it otherwise.
void tst_runningfile::keptVersionComesBack()
{
    QFETCH(QString, then);
    QFETCH(QByteArray, finalContent);
    QFETCH(QStringList, finalFiles);

    QVERIFY(writeTestFile("bin/patcher", "old program\n"));
    // Owner rwx and group r-x (0750), so that a copy made with other permissions shows.
    QVERIFY(QFile::setPermissions("bin/patcher", QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadGroup |
                                                     QFile::ExeGroup));
    // Read back instead of reusing the flags set above: Qt also reports the current user's bits,
    // which would make a direct comparison fail.
    const QFile::Permissions permissions = QFile::permissions("bin/patcher");
    RunningFile running;
    QVERIFY2(running.keepAside("bin/patcher"), running.errorString().c_str());
    const QString aside =
        QStringLiteral("bin/") + QString::fromStdString(RunningFile::setAsideName("patcher"));
    QCOMPARE(readTestFile(aside), QByteArray("old program\n"));
    QCOMPARE(QFile::permissions(aside), permissions);
    if (then == QLatin1String("putBack")) {
        running.putBack("bin/patcher");
    } else {
        // As the download replaces it.
        QVERIFY(writeTestFile("bin/patcher.new", "new program\n"));
        // The same permissions as the old file, so one check below serves all rows.
        QVERIFY(QFile::setPermissions("bin/patcher.new", permissions));
        // From here on the old content can be reached just through the name keepAside() made.
        QCOMPARE(::rename("bin/patcher.new", "bin/patcher"), 0);
        if (then == QLatin1String("restore"))
            QVERIFY2(running.restore("bin/patcher"), running.errorString().c_str());
    }
    QCOMPARE(readTestFile("bin/patcher"), finalContent);
    QCOMPARE(QFile::permissions("bin/patcher"), permissions);
    QCOMPARE(QDir("bin").entryList(QDir::Files | QDir::Hidden), finalFiles);
    // Nothing kept, nothing to restore.
    if (then != QLatin1String("nothing"))
        QVERIFY(!running.restore("bin/patcher"));
}

PATCHER_TEST_CLASS(tst_runningfile)
#include "tst_runningfile.moc"
