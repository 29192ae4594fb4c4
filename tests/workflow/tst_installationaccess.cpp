// Whether the run may touch the installation: the lock, a running game, a
// file held open. Each decision as the window applies it.
#include <QtTest>

#include <optional>

#include "tests/support/testregistry.h"
#include "tests/workflow/runverdicttext.h"
#include "workflow/installationaccess.h"

// Checks the decisions of InstallationAccess without a window, a lock or a game: each row passes
// the facts of one situation in and gets a RunVerdict back. The macro lets QtTest keep that type
// in a data column. verdict then turns the value into text through runVerdictText and compares it
// with the expected line.
Q_DECLARE_METATYPE(RunVerdict)

class tst_installationaccess : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
};

// The functions under test run here, while the table is being built; verdict only compares their
// results.
void tst_installationaccess::verdict_data()
{
    QTest::addColumn<RunVerdict>("actual");
    QTest::addColumn<QString>("expected");

    const QString lockError = QStringLiteral("cannot create the lock file: permission denied");
    QTest::newRow("lock taken") << InstallationAccess::afterLock(true, false, QString())
                                << QStringLiteral("goes on");
    // Only closing the other patcher helps: no RETRY.
    QTest::newRow("lock held by another patcher")
        << InstallationAccess::afterLock(false, true, QStringLiteral("held by process 42"))
        << QStringLiteral("stops | Failed: held by process 42 | sentence: Another patcher is "
                          "running here. | details: held by process 42 | START disabled");
    // Differs from the row above only in the second argument. This obstacle can be removed while
    // the window stays open, so RETRY is offered. Neither lock failure mentions lists removed,
    // unlike the stops further down.
    QTest::newRow("lock file cannot be made")
        << InstallationAccess::afterLock(false, false, lockError)
        << QStringLiteral("stops | Failed: ") + lockError +
               QStringLiteral(" | sentence: Cannot write to the game folder. | details: ") +
               lockError + QStringLiteral(" | RETRY");
    // An empty optional means that no running game was found.
    QTest::newRow("game closed") << InstallationAccess::beforeReplacing(std::nullopt)
                                 << QStringLiteral("goes on");
    // Kept in a variable because the same text must appear in both the failure line and the
    // details.
    const QString running = QStringLiteral(
        "the game is running (process 4242, /games/Corvan2.exe); close it before patching");
    QTest::newRow("game running")
        << InstallationAccess::beforeReplacing(QStringLiteral("process 4242, /games/Corvan2.exe"))
        << QStringLiteral("stops | Failed: ") + running +
               QStringLiteral(" | lists removed | sentence: Close the game before patching. | "
                              "details: ") +
               running + QStringLiteral(" | RETRY");
    // The failure line gains the remark about another program, while the details keep the bare
    // error.
    QTest::newRow("file held open")
        << InstallationAccess::fileHeldOpen(QStringLiteral("cannot replace data/a.dat"))
        << QStringLiteral("stops | Failed: cannot replace data/a.dat; another program holds it "
                          "open | lists removed | sentence: Close the game before patching. | "
                          "details: cannot replace data/a.dat | RETRY");
}

void tst_installationaccess::verdict()
{
    QFETCH(RunVerdict, actual);
    QFETCH(QString, expected);
    // Comparing text makes a mismatch readable in the test output.
    QCOMPARE(runVerdictText(actual), expected);
}

PATCHER_TEST_CLASS(tst_installationaccess)
#include "tst_installationaccess.moc"
