// RETRY after a run that could not check the game: the whole run again in
// the same window, with nothing of the failed run left to interfere.
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

#include "app/mainwindow.h"
#include "tests/support/consolecapture.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"
#include "transfer/downloadfile.h"
#include "workflow/patchrunstate.h"
#include "workflow/runninggame.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

const QByteArray newReadme = "new readme\n";
const QByteArray newTown = "new town\n";
const QByteArray freshFile = "a file the installation lacks\n";

// The game as the server gives it: two changed files and a new one.
void serveGame(ScriptedHttpServer &server)
{
    server.setRoute("/e2e/patchlist.txt",
                    ScriptedHttpServer::response(200, "README " + sha256Hex(newReadme) +
                                                          "\ndata/maps/town.dat " +
                                                          sha256Hex(newTown) + "\nfresh/new.dat " +
                                                          sha256Hex(freshFile) + '\n'));
    server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, "data\nfresh\n"));
    server.setRoute("/e2e/README", ScriptedHttpServer::response(200, newReadme));
    server.setRoute("/e2e/data/maps/town.dat", ScriptedHttpServer::response(200, newTown));
    server.setRoute("/e2e/fresh/new.dat", ScriptedHttpServer::response(200, freshFile));
}

// QtTest's own lines (a style sheet warning when a window is first shown)
// share the captured stream; the run's lines are the rest.
QByteArray withoutTestMessages(const QByteArray &console)
{
    QByteArray kept;
    for (const QByteArray &line : console.split('\n')) {
        if (!line.startsWith("QWARN") && !line.startsWith("QDEBUG") && !line.startsWith("QINFO"))
            kept += line + '\n';
    }
    kept.chop(1);
    return kept;
}

} // namespace

class tst_retry : public PatchWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retryAfterTheServerCameUp();
    void retryWhileTheFaultLasts_data();
    void retryWhileTheFaultLasts();
    void outageLeavesTheInstalledVersionPlayable_data();
    void outageLeavesTheInstalledVersionPlayable();

private:
    QString makeInstallation(const QString &name) const;
    void clickRetry();
    // Waits for the sentence or "Finished!" and returns what the console got
    // from the window's run meanwhile, both streams in order.
    QByteArray runUntil(const QString &ending, const std::function<void()> &begin);
};

void tst_retry::initTestCase()
{
    keepTestRoot();
}

void tst_retry::init()
{
    backToTestRoot();
}

void tst_retry::cleanup()
{
    endTestFunction();
}

QString tst_retry::makeInstallation(const QString &name) const
{
    const QString root = testRoot + QLatin1Char('/') + name;
    writeTestFile(root + QStringLiteral("/README"), "old readme\n");
    writeTestFile(root + QStringLiteral("/data/maps/town.dat"), "old town\n");
    return root;
}

void tst_retry::clickRetry()
{
    QTest::mouseClick(child("startGame"), Qt::LeftButton);
    // The new run exists as soon as the click returns; its first transfer
    // waits for the event loop.
    QVERIFY(shortenListLimits(window));
}

QByteArray tst_retry::runUntil(const QString &ending, const std::function<void()> &begin)
{
    ConsoleCapture console(ConsoleCapture::Merged);
    begin();
    // Nothing may follow the ending.
    const bool ended = waitUntilTheRunRests(
        window, [&] { return text("nameLabel") == ending; }, 30000);
    console.stop();
    if (!ended) {
        qWarning("the run ended with \"%s\"", qPrintable(text("nameLabel")));
        return QByteArray();
    }
    return withoutTestMessages(console.out());
}

// Server down, RETRY, server up, RETRY: the second run is a whole first
// run, console lines included, and the game ends up to date.
void tst_retry::retryAfterTheServerCameUp()
{
    const QString unreachable = QStringLiteral("Cannot reach the patch server.");
    ScriptedHttpServer server;
    const QString installation = makeInstallation(QStringLiteral("came-up"));
    const QByteArray failedRun =
        runUntil(unreachable, [&] { window = openWindowIn(installation, ListLimits::Short); });
    QVERIFY(!failedRun.isEmpty());
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));

    // What a failed run may leave on the display must not outlast RETRY.
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressStatus", Q_ARG(qint64, 40),
                                      Q_ARG(qint64, 100),
                                      Q_ARG(QString, QStringLiteral("4 kB/s"))));
    QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgressMaximumValue", Q_ARG(int, 4)));
    QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgress", Q_ARG(int, 1)));

    QVERIFY(server.listen(e2ePort));
    serveGame(server);
    ConsoleCapture retried(ConsoleCapture::Merged);
    clickRetry();
    // The display starts over, START waits again.
    QCOMPARE(text("nameLabel"), QString());
    for (const char *label : {"speedLabel", "progressLabel", "progressFileLabel"})
        QCOMPARE(text(label), QString());
    for (const char *bar : {"progressBar", "totalprogressBar"}) {
        QCOMPARE(child<QProgressBar>(bar)->value(), 0);
        QCOMPARE(child<QProgressBar>(bar)->maximum(), 100);
    }
    auto *start = child<QPushButton>("startGame");
    QVERIFY(!start->isEnabled());
    QCOMPARE(start->styleSheet(),
             QStringLiteral("border-image:url(:/noprefix/btn_start_1_ds.png);"));
    QCOMPARE(start->accessibleName(), QStringLiteral("Start the game"));
    const bool finished =
        QTest::qWaitFor([&] { return text("nameLabel") == QLatin1String("Finished!"); }, 30000);
    retried.stop();
    QVERIFY2(finished, qPrintable(text("nameLabel")));
    QVERIFY(start->isEnabled());
    QVERIFY(start->styleSheet().contains(QStringLiteral("btn_start_1_up.png")));
    QCOMPARE(start->accessibleName(), QStringLiteral("Start the game"));
    QCOMPARE(readTestFile(installation + "/README"), newReadme);
    QCOMPARE(readTestFile(installation + "/data/maps/town.dat"), newTown);
    QCOMPARE(readTestFile(installation + "/fresh/new.dat"), freshFile);
    QVERIFY(!QFileInfo::exists(installation + "/patchlist.txt"));
    QVERIFY(!QFileInfo::exists(installation + "/folders.txt"));
    QCOMPARE(child<QProgressBar>("totalprogressBar")->value(), 3);
    QCOMPARE(text("progressLabel"), QStringLiteral("100%"));

    // The same lines as a first run of a fresh window against that server.
    const QString reference = makeInstallation(QStringLiteral("reference"));
    MainWindow *retryWindow = window;
    const QByteArray freshRun = runUntil(
        QStringLiteral("Finished!"), [&] { window = openWindowIn(reference, ListLimits::Short); });
    delete window;
    window = retryWindow;
    // The lock file is named relative to the window's folder.
    QDir::setCurrent(installation);
    QVERIFY(freshRun.contains("fresh/new.dat"));
    QCOMPARE(withoutTestMessages(retried.out()), freshRun);
    QVERIFY2(failedRun.startsWith("Downloading "), failedRun.constData());
    QVERIFY2(failedRun.contains("Failed: Connection refused"), failedRun.constData());
}

void tst_retry::retryWhileTheFaultLasts_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<Script>("patchlist");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("server down") << false << Script()
                                 << QStringLiteral("Cannot reach the patch server.");
    QTest::newRow("404") << true << ScriptedHttpServer::response(404, "none\n")
                         << QStringLiteral("The server sent no patch list.");
    QTest::newRow("cut short, lists removed")
        << true
        << Script{Step::send(ScriptedHttpServer::head(200, {"Connection: close"}) + "README 0123"),
                  Step::wait(50), Step::close()}
        << QStringLiteral("The patch list is damaged.");
}

// A RETRY that meets the same fault ends the same way, and the failed run
// is gone: its downloader, its lock (else the retry would be "another
// patcher"), its list files.
void tst_retry::retryWhileTheFaultLasts()
{
    QFETCH(bool, listening);
    QFETCH(Script, patchlist);
    QFETCH(QString, sentence);

    ScriptedHttpServer server;
    if (listening) {
        QVERIFY(server.listen(e2ePort));
        server.setRoute("/e2e/patchlist.txt", patchlist);
    }
    const QString installation =
        makeInstallation(QStringLiteral("lasting-") +
                         QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);
    const QByteArray firstRun =
        runUntil(sentence, [&] { window = openWindowIn(installation, ListLimits::Short); });
    QVERIFY(!firstRun.isEmpty());
    const int requests = server.requests().size();
    QPointer<DownloadFile> failedLists = window->findChild<DownloadFile *>();
    QPointer<PatchRunState> failedRun = window->findChild<PatchRunState *>();
    QVERIFY(failedLists && failedRun);

    const QByteArray secondRun = runUntil(sentence, [&] {
        clickRetry();
        QVERIFY(!failedLists);
        QVERIFY(!failedRun);
    });
    QCOMPARE(secondRun, firstRun);
    QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
    QCOMPARE(window->findChildren<PatchRunState *>().size(), 1);
    QCOMPARE(window->findChildren<DownloadFile *>().size(), 1);
    QVERIFY(window->findChildren<QThread *>().isEmpty());
    QCOMPARE(server.requests().size(), 2 * requests);
    QCOMPARE(installationSnapshot(installation), before);
}

void tst_retry::outageLeavesTheInstalledVersionPlayable_data()
{
    QTest::addColumn<QString>("earlier"); // what the runs before left
    QTest::addColumn<bool>("listening");
    QTest::addColumn<Script>("patchlist");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<bool>("plays");

    const QString unreachable = QStringLiteral("Cannot reach the patch server.");
    const Script damaged{
        Step::send(ScriptedHttpServer::head(200, {"Connection: close"}) + "README 0123"),
        Step::wait(50), Step::close()};
    QTest::newRow("server down, complete run")
        << "complete" << false << Script() << unreachable << true;
    QTest::newRow("404, complete run")
        << "complete" << true << ScriptedHttpServer::response(404, "none\n")
        << QStringLiteral("The server sent no patch list.") << true;
    QTest::newRow("damaged list, complete run")
        << "complete" << true << damaged << QStringLiteral("The patch list is damaged.") << true;
    QTest::newRow("server down, a file changed since")
        << "changed since" << false << Script() << unreachable << false;
    QTest::newRow("server down, a file failed in the run")
        << "file failed" << false << Script() << unreachable << false;
    QTest::newRow("server down, no run finished")
        << "nothing" << false << Script() << unreachable << false;
}

// A server that is down or sends bad lists does not shut out a player whose
// installation is still what a complete run left: START stays START and
// starts that version. Anything less sure is RETRY, as before.
void tst_retry::outageLeavesTheInstalledVersionPlayable()
{
    QFETCH(QString, earlier);
    QFETCH(bool, listening);
    QFETCH(Script, patchlist);
    QFETCH(QString, sentence);
    QFETCH(bool, plays);

    const QString installation = makeInstallation(
        QStringLiteral("outage-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const QString game = installation + QStringLiteral("/Corvan2.exe");
    QVERIFY(writeTestFile(game, "#!/bin/sh\necho started >> launches.txt\n"));
    QVERIFY(QFile::setPermissions(game, QFile::permissions(game) | QFile::ExeOwner));
    if (earlier != QLatin1String("nothing")) {
        ScriptedHttpServer up;
        QVERIFY(up.listen(e2ePort));
        serveGame(up);
        if (earlier == QLatin1String("file failed"))
            up.setRoute("/e2e/fresh/new.dat", ScriptedHttpServer::response(404, "none\n"));
        QVERIFY(!runUntil(QStringLiteral("Finished!"), [&] {
                     window = openWindowIn(installation, ListLimits::Short);
                 }).isEmpty());
        delete window;
        window = nullptr;
        if (earlier == QLatin1String("changed since"))
            QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "edited by hand\n"));
    }

    ScriptedHttpServer server;
    if (listening) {
        QVERIFY(server.listen(e2ePort));
        server.setRoute("/e2e/patchlist.txt", patchlist);
    }
    const QByteArray console =
        runUntil(sentence, [&] { window = openWindowIn(installation, ListLimits::Short); });
    QVERIFY(!console.isEmpty());
    const QRegularExpression playing(
        QStringLiteral("\nPlaying the installed version: the last patch run finished at "
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\.\n"));
    QVERIFY2(playing.match(QString::fromUtf8(console)).hasMatch() == plays, console.constData());
    if (!plays) {
        QVERIFY2(retryOfferProblem(window).isEmpty(), qPrintable(retryOfferProblem(window)));
        return;
    }
    auto *start = child<QPushButton>("startGame");
    QVERIFY(start->isEnabled());
    QVERIFY(start->styleSheet().contains(QStringLiteral("btn_start_1_up.png")));
    QCOMPARE(start->accessibleName(), QStringLiteral("Start the game"));
    QCOMPARE(text("nameLabel"), sentence);
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([] { return !readTestFile(QStringLiteral("launches.txt")).isEmpty(); },
                            30000));
    QCOMPARE(readTestFile(QStringLiteral("launches.txt")), QByteArray("started\n"));
    // The stand-in ends before the next row's run looks for a running game.
    QVERIFY(QTest::qWaitFor([] { return !RunningGame::find(); }, 30000));
}

PATCHER_TEST_CLASS(tst_retry)
#include "tst_retry.moc"
