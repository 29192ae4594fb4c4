// The lists come from the first host that serves them whole, and the files
// from that host, or from the next one where it fails them: a patcher built
// with a mirror behind its patch server.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "tests/support/consolecapture.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

namespace {

// Runs the real window against two hosts: a scripted primary that misbehaves in a chosen way and,
// behind it, a complete copy of the sample game. Each test sets the primary's routes and listens
// before opening the window, because the run begins with the window. What came from where is then
// read from the console output, from the primary's request log and from the installed files. The
// mirror is one object shared by the whole class, so a test that stops it or extends its list has
// to put it back, which scope guards do.
const QByteArray primaryFailed = "Patch server " PRIMARY_URL " failed: ";
const QByteArray mirrorFailed = "Patch server " E2E_URL " failed: ";
// Ends with the newline so that it can be counted as a whole line and joined to the lines around
// it.
const QByteArray takenFromMirror = "Taken from mirror " E2E_URL "\n";

using Script = ScriptedHttpServer::Script;

} // namespace

class tst_mirrors : public PatchWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void failingPrimaryGivesWayToTheMirror_data();
    void failingPrimaryGivesWayToTheMirror();
    void everyHostFailingStopsTheRun();
    void wrongFileComesFromTheMirror();
    void hostFailingThreeFilesIsSkipped();
    void fileFailingEverywhereFailsOnce();

private:
    // The primary serves the mirror's lists as they are now; files it has
    // no route for get a 404.
    void serveListsOnly(ScriptedHttpServer *primary) const;
    // The served names that are not lists.
    static QList<QByteArray> fileRequests(const ScriptedHttpServer &primary);
    bool runToTheEnd();

    // The mirror: the sample game at the compiled-in mirror address.
    PatchRunFixture *mirror = nullptr;
};

void tst_mirrors::initTestCase()
{
    keepTestRoot();
    mirror = new PatchRunFixture;
    // A failure in initTestCase makes QtTest skip the tests, so none of them runs against a mirror
    // that did not start.
    QVERIFY2(mirror->start(), qPrintable(mirror->errorString()));
}

void tst_mirrors::cleanupTestCase()
{
    // Harmless if initTestCase ended before creating the mirror: the pointer starts as null, and
    // QtTest calls this slot even then.
    delete mirror;
}

void tst_mirrors::init()
{
    backToTestRoot();
}

void tst_mirrors::cleanup()
{
    endTestFunction();
}

void tst_mirrors::failingPrimaryGivesWayToTheMirror_data()
{
    QTest::addColumn<bool>("primaryListens");
    QTest::addColumn<Script>("patchlist");
    QTest::addColumn<Script>("folders");

    // Read from the mirror, so a good answer of the primary is byte for byte the mirror's own list
    // and only the scripted fault differs.
    const QByteArray list = readTestFile(mirror->served(QStringLiteral("patchlist.txt")));
    const Script goodList = ScriptedHttpServer::response(200, list);
    const Script notFound = ScriptedHttpServer::response(404, "not here\n");
    // The header promises the full size, half the bytes follow and the connection closes. A list
    // of 300 bytes would announce 300 and deliver 150, so the client can tell that the transfer is
    // short although the status was 200.
    const Script cutShort{ScriptedHttpServer::Step::send(ScriptedHttpServer::head(
                              200, {"Content-Length: " + QByteArray::number(list.size())})),
                          ScriptedHttpServer::Step::send(list.left(list.size() / 2)),
                          ScriptedHttpServer::Step::close()};
    // The folders column stays empty wherever the patch list already fails: the primary is given
    // up before its second list matters.
    QTest::newRow("nothing listens") << false << Script() << Script();
    QTest::newRow("503") << true << ScriptedHttpServer::response(503, "busy\n") << Script();
    QTest::newRow("404") << true << notFound << Script();
    QTest::newRow("connection reset")
        << true << Script{ScriptedHttpServer::Step::reset()} << Script();
    QTest::newRow("list cut short") << true << cutShort << Script();
    // All lists of a run come from one host.
    QTest::newRow("second list missing") << true << goodList << notFound;
}

void tst_mirrors::failingPrimaryGivesWayToTheMirror()
{
    QFETCH(bool, primaryListens);
    QFETCH(Script, patchlist);
    QFETCH(Script, folders);
    ScriptedHttpServer primary;
    primary.setRoute("/e2e/patchlist.txt", patchlist);
    primary.setRoute("/e2e/folders.txt", folders);
    if (primaryListens)
        QVERIFY(primary.listen(PRIMARY_PORT));

    // Starts from a current copy and then spoils it, by removing the data folder and changing
    // README, so the run has files to fetch after the lists.
    const QString installation = mirror->upToDateInstallation(QStringLiteral("older"));
    QDir(installation + QStringLiteral("/data")).removeRecursively();
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    // START is enabled by a stopped run too, where it offers RETRY. The label check below tells a
    // finished run from a stopped one.
    QVERIFY(QTest::qWaitFor([this] { return startEnabled(); }, runTimeoutMs));
    console.stop();

    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));
    for (const QString &path : mirror->listedPaths())
        QVERIFY2(readTestFile(installation + QLatin1Char('/') + path) ==
                     readTestFile(mirror->served(path)),
                 qPrintable(path));
    // Exactly one report, even in the row where the primary's first list was good and the second
    // one failed.
    QCOMPARE(console.err().count(primaryFailed), 1);
    QVERIFY(!console.err().contains(mirrorFailed));
    // Every file came from the mirror; the primary saw the lists only.
    for (const QByteArray &target : primary.requests())
        QVERIFY2(target == "/e2e/patchlist.txt" || target == "/e2e/folders.txt",
                 target.constData());
    QVERIFY(console.out().contains("Downloading " E2E_URL "README..."));
    QVERIFY(!console.out().contains("Downloading " PRIMARY_URL "README"));
    // Relative names resolve in the installation, which is the current folder while its window is
    // open. Both lists must be gone once the run is over.
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QVERIFY(!QFile::exists(QStringLiteral("folders.txt")));
}

void tst_mirrors::everyHostFailingStopsTheRun()
{
    ScriptedHttpServer primary;
    primary.setRoute("/e2e/patchlist.txt", ScriptedHttpServer::response(503, "busy\n"));
    QVERIFY(primary.listen(PRIMARY_PORT));
    mirror->server.stop();
    // Runs on each way out, including the early return of a failed check. Without it the mirror
    // would stay down for the tests that follow.
    const auto restartMirror = qScopeGuard([this] { mirror->server.start(); });

    const QString installation = mirror->upToDateInstallation(QStringLiteral("stranded"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    // Taken after README was changed and before the window opens, so the comparison at the end
    // covers whatever the stopped run might have touched.
    const QMap<QString, QByteArray> before = installationSnapshot(installation);
    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    QVERIFY(waitUntilTheRunRests(window, [this] {
        return text("nameLabel") == QLatin1String("Cannot reach the patch server.");
    }));
    console.stop();

    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QCOMPARE(console.err().count(primaryFailed), 1);
    QCOMPARE(console.err().count(mirrorFailed), 1);
    // Both strings were just counted once each, so neither index is -1 and the comparison really
    // tells the order of asking.
    QVERIFY(console.err().indexOf(primaryFailed) < console.err().indexOf(mirrorFailed));
    QCOMPARE(installationSnapshot(installation), before);
}

// Reads the lists at the moment of the call. A test that appends lines must do so first, or the
// primary would serve a list without them and the run would not ask for the new files.
void tst_mirrors::serveListsOnly(ScriptedHttpServer *primary) const
{
    for (const char *list : {"patchlist.txt", "folders.txt"})
        primary->setRoute(QByteArray("/e2e/") + list,
                          ScriptedHttpServer::response(
                              200, readTestFile(mirror->served(QString::fromLatin1(list)))));
}

// Keeps order and repeats. Comparing the result with a list of one entry therefore also proves
// that the file was not asked for twice.
QList<QByteArray> tst_mirrors::fileRequests(const ScriptedHttpServer &primary)
{
    QList<QByteArray> files;
    for (const QByteArray &target : primary.requests())
        if (target != "/e2e/patchlist.txt" && target != "/e2e/folders.txt")
            files.append(target);
    return files;
}

bool tst_mirrors::runToTheEnd()
{
    return QTest::qWaitFor([this] { return startEnabled(); }, runTimeoutMs);
}

// A mirror may be ahead of a primary that lags: the digest, not the host,
// decides.
void tst_mirrors::wrongFileComesFromTheMirror()
{
    ScriptedHttpServer primary;
    serveListsOnly(&primary);
    primary.setRoute("/e2e/README", ScriptedHttpServer::response(200, "stale\n"));
    QVERIFY(primary.listen(PRIMARY_PORT));

    const QString installation = mirror->upToDateInstallation(QStringLiteral("behind"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    QVERIFY(runToTheEnd());
    console.stop();

    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));
    QCOMPARE(readTestFile(installation + QStringLiteral("/README")),
             readTestFile(mirror->served(QStringLiteral("README"))));
    // A wrong digest sends the file straight to the next host; a second attempt at the primary
    // would show up here as a second entry.
    QCOMPARE(fileRequests(primary), QList<QByteArray>{"/e2e/README"});
    QVERIFY2(!console.err().contains("Failed:"), console.err().constData());
    // Announced at the primary, then the host it came from, then the outcome.
    const QByteArray lines =
        "Downloading " PRIMARY_URL "README...\n" + takenFromMirror + "Succeeded.\n";
    QVERIFY2(console.out().contains(lines), console.out().constData());
}

// Each of these files fails on the primary; once three have, the rest are
// asked for on the mirror only.
void tst_mirrors::hostFailingThreeFilesIsSkipped()
{
    // Has to stay above the limit checked at the end, which grows with the transfers in flight.
    // With fewer files the limit could not be exceeded, and the check would pass even if the
    // primary were never skipped.
    const int extraFiles = 16;
    // generate() makes the served list anew without the appended lines. The QVERIFY inside returns
    // from the lambda only, but its failure still counts.
    const auto restoreGame = qScopeGuard([this] { QVERIFY(mirror->generate()); });
    for (int n = 0; n < extraFiles; ++n) {
        const QString name = QStringLiteral("extra-%1.bin").arg(n, 2, 10, QLatin1Char('0'));
        const QByteArray content = "extra file " + QByteArray::number(n) + '\n';
        // The digest in the list line comes from the same bytes that are served, so these files
        // are good on the mirror and fail on the primary only because it has no route for them.
        QVERIFY(writeTestFile(mirror->served(name), content));
        QVERIFY(mirror->appendListLine(name.toUtf8() + ' ' + sha256Hex(content)));
    }
    ScriptedHttpServer primary;
    serveListsOnly(&primary);
    QVERIFY(primary.listen(PRIMARY_PORT));

    // Created after the list was extended, so it starts out with the extra files; removing them
    // makes each one a download.
    const QString installation = mirror->upToDateInstallation(QStringLiteral("skipping"));
    for (int n = 0; n < extraFiles; ++n)
        QVERIFY(QFile::remove(installation +
                              QStringLiteral("/extra-%1.bin").arg(n, 2, 10, QLatin1Char('0'))));
    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    QVERIFY(runToTheEnd());
    console.stop();

    QCOMPARE(text("nameLabel"), QStringLiteral("Finished!"));
    for (const QString &path : mirror->listedPaths())
        QVERIFY2(readTestFile(installation + QLatin1Char('/') + path) ==
                     readTestFile(mirror->served(path)),
                 qPrintable(path));
    QVERIFY2(!console.err().contains("Failed:"), console.err().constData());
    // Counts the files that tried the primary first as well as those sent straight to the mirror:
    // 16 files, 16 lines.
    QCOMPARE(console.out().count(takenFromMirror), extraFiles);
    // Transfers that were already on their way when the third failure came
    // back may still ask the primary; none that start later does.
    const int asked = int(fileRequests(primary).size());
    // If four transfers ran at once, three others could be on their way when the third failure is
    // handled, giving at most 3 + 4 - 1 = 6 requests.
    QVERIFY2(asked >= 3 && asked <= 3 + PATCHER_TRANSFERS_IN_FLIGHT - 1,
             qPrintable(QString::number(asked)));
}

void tst_mirrors::fileFailingEverywhereFailsOnce()
{
    const auto restoreGame = qScopeGuard([this] { QVERIFY(mirror->generate()); });
    // The list names a file that exists on neither host; its digest is well formed, so the fault
    // shows only when the file is asked for.
    QVERIFY(mirror->appendListLine("ghost.bin " + sha256Hex("nowhere\n")));
    ScriptedHttpServer primary;
    serveListsOnly(&primary);
    QVERIFY(primary.listen(PRIMARY_PORT));

    const QString installation = mirror->upToDateInstallation(QStringLiteral("ghostly"));
    ConsoleCapture console(ConsoleCapture::Separate);
    window = openWindowIn(installation);
    QVERIFY(runToTheEnd());
    console.stop();

    // Two hosts turned the file down, yet the outcome is reported once, after the last of them.
    QCOMPARE(console.err().count("Failed:"), 1);
    QCOMPARE(console.out().count("Downloading " PRIMARY_URL "ghost.bin...\n"), 1);
    QVERIFY(!console.out().contains(takenFromMirror));
    QCOMPARE(fileRequests(primary), QList<QByteArray>{"/e2e/ghost.bin"});
    QVERIFY(!QFile::exists(installation + QStringLiteral("/ghost.bin")));
}

PATCHER_TEST_CLASS(tst_mirrors)
#include "tst_mirrors.moc"
