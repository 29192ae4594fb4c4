// The list files around a patch run, and where the installation's programs
// are looked up.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "tests/support/testregistry.h"
#include "workflow/listfilecleanup.h"
#include "workflow/programlauncher.h"

// Tests ListFileCleanup and ProgramLauncher on real files in the current directory. init clears
// both list names first, whatever an earlier test left under them. The cleanup tests then create a
// chosen mix of files, links or folders, call removeAll and inspect the disk and the error texts.
// The last test checks that a program name leads to the current directory and not to PATH.
class tst_listfilecleanup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void removesWhatIsThere_data();
    void removesWhatIsThere();
    void failureNamesOperationAndPath();
    void programsResolveInTheCurrentDirectory();
};

void tst_listfilecleanup::init()
{
    // A name may be left over as a file, a link or a folder. QFile::remove handles the first two
    // and removeRecursively the third; the call that does not apply simply fails.
    for (const char *name : {"patchlist.txt", "folders.txt"}) {
        QFile::remove(QString::fromLatin1(name));
        QDir(QString::fromLatin1(name)).removeRecursively();
    }
}

void tst_listfilecleanup::removesWhatIsThere_data()
{
    QTest::addColumn<QStringList>("present");
    // Nothing to remove counts as success.
    QTest::newRow("neither") << QStringList();
    QTest::newRow("patch list only") << QStringList{"patchlist.txt"};
    QTest::newRow("folder list only") << QStringList{"folders.txt"};
    QTest::newRow("both") << QStringList{"patchlist.txt", "folders.txt"};
    QTest::newRow("dangling link") << QStringList{"link:patchlist.txt"};
}

void tst_listfilecleanup::removesWhatIsThere()
{
    QFETCH(QStringList, present);
    for (const QString &name : present) {
        if (name.startsWith(QLatin1String("link:"))) {
            // mid(5) cuts off "link:", so the row creates patchlist.txt as a link whose target
            // does not exist.
            QVERIFY(QFile::link(QStringLiteral("nowhere"), name.mid(5)));
            continue;
        }
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    ListFileCleanup cleanup;
    QVERIFY(cleanup.removeAll());
    QVERIFY(cleanup.errorString().isEmpty());
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
    // QFile::exists follows links and says false for a dangling one even while it is there. Only
    // isSymLink shows that the link itself is gone.
    QVERIFY(!QFileInfo(QStringLiteral("patchlist.txt")).isSymLink());
}

void tst_listfilecleanup::failureNamesOperationAndPath()
{
    // A folder is not a list file: it stays, and the cleanup fails.
    QVERIFY(QDir().mkpath(QStringLiteral("folders.txt")));
    QFile patchList(QStringLiteral("patchlist.txt"));
    QVERIFY(patchList.open(QIODevice::WriteOnly));
    patchList.close();

    ListFileCleanup cleanup;
    QVERIFY(!cleanup.removeAll());
    // The folder that cannot be removed does not keep the other list file from going.
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt"))); // removed before the failure
    QVERIFY(cleanup.errorString().startsWith(QStringLiteral("Cannot remove 'folders.txt': ")));
    QVERIFY(cleanup.errorString().contains(QStringLiteral("system error")));
    // The short text must still name the path, as it may be shown without the full one.
    QVERIFY(cleanup.shortErrorString().contains(QStringLiteral("folders.txt")));
    QVERIFY(QDir(QStringLiteral("folders.txt")).exists());
}

void tst_listfilecleanup::programsResolveInTheCurrentDirectory()
{
#ifdef Q_OS_WIN
    QCOMPARE(ProgramLauncher::resolvedProgram(QStringLiteral("Corvan2.exe")),
             QStringLiteral("Corvan2.exe"));
#else
    QCOMPARE(ProgramLauncher::resolvedProgram(QStringLiteral("Corvan2.exe")),
             QDir::current().absoluteFilePath(QStringLiteral("Corvan2.exe")));
    // A program of the same name elsewhere in PATH is never the one started.
    QVERIFY(QDir().mkpath(QStringLiteral("bin")));
    // The planted program leaves a file behind if it ever runs.
    QFile impostor(QStringLiteral("bin/config.exe"));
    QVERIFY(impostor.open(QIODevice::WriteOnly));
    impostor.write("#!/bin/sh\ntouch impostor-ran\n");
    impostor.close();
    impostor.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Put in front of the old PATH, so an ordinary search would find the planted program first.
    // The change lasts for the rest of the test process.
    qputenv("PATH", QDir::current().absoluteFilePath(QStringLiteral("bin")).toLocal8Bit() + ":" +
                        qgetenv("PATH"));
    ProgramLauncher::startDetached(QStringLiteral("config.exe"));
    // A detached start gives nothing to wait on, so the planted program gets half a second in
    // which to betray itself.
    QTest::qWait(500);
    QVERIFY(!QFile::exists(QStringLiteral("impostor-ran")));
#endif
}

PATCHER_TEST_CLASS(tst_listfilecleanup)
#include "tst_listfilecleanup.moc"
