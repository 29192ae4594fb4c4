// Signed patch lists end to end: the real executable, built with a test key,
// against nginx serving a game that the operator kit signed.
#include <QApplication>
#include <QDirIterator>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "tests/support/consolecapture.h"
#include "tests/support/opensslsigner.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

using Step = ScriptedHttpServer::Step;
using Script = ScriptedHttpServer::Script;

namespace {

// Limit in milliseconds for one wait on a patch run, both for the separate process and for the
// window.
const int runTimeoutMs = 120000;

// The served lists signed afresh by openssl, expired a day and a minute
// ago: past the patcher's margin, which the tool cannot make.
bool publishExpiredSignature(const QString &gameRoot)
{
    const QString privateKey = QStringLiteral(E2E_PRIVATE_KEY);
    // The public half is expected beside the private key, under this fixed name.
    const QString publicKey =
        QFileInfo(privateKey).absoluteDir().filePath(QStringLiteral("public.pem"));
    // With the clock at 1000000 this gives 913540.
    const quint64 expired = quint64(QDateTime::currentSecsSinceEpoch()) - 86400 - 60;
    // The signature covers the contents of both lists as they are served now, so this has to run
    // after publish. The serial equals the one init publishes, which leaves the expiry as the one
    // thing to object to.
    const QByteArray file = opensslSignatureFile(privateKey, publicKey, 2000, expired,
                                                 readTestFile(gameRoot + "/patchlist.txt"),
                                                 readTestFile(gameRoot + "/folders.txt"));
    // An empty result means that signing failed; the signature already served is then left in
    // place and the caller gets false.
    return !file.isEmpty() && writeTestFile(gameRoot + "/patchlist.sig", file);
}

// Runs the operator kit and returns an empty array on success. On failure the text starts with
// "failed: ", so it is never empty, even if the kit printed nothing.
QByteArray runPatchkit(const QStringList &arguments)
{
    QProcess process;
    // Both streams arrive in readAll() together, so an error message ends up in the returned text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(PATCHKIT_PROGRAM), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return "failed: " + process.readAll();
    return QByteArray();
}

} // namespace

// Every test starts from lists freshly signed with serial 2000. Most then alter what is served,
// prepare an installation of their own and let runPatcher start the real executable, judging by
// its output and by the files. The window tests create a MainWindow in this process instead, where
// labels can be read. Refusals are checked by comparing a snapshot of the installation from before
// the run with one from after it.
class tst_signedlists : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void signedSetIsAccepted();
    void expiringSetIsAccepted();
    void refusedSetChangesNothing_data();
    void refusedSetChangesNothing();
    void olderSerialAfterANewerOneIsRefused();
    void refusalIsTheWindowsErrorState_data();
    void refusalIsTheWindowsErrorState();
    void listFailureIsTheServers_data();
    void listFailureIsTheServers();
    void nameWithBlanksIsPublishedAndFetched();
    void tamperedSetGivesWayToTheMirror();

private:
    // Makes and signs the served lists afresh.
    bool publish(quint64 serial, const QString &privateKey = QStringLiteral(E2E_PRIVATE_KEY),
                 const QStringList &options = QStringList());
    // Runs the real patcher in the installation until its run has ended
    // (the list files are gone again after lastList), then closes it.
    bool runPatcher(const QString &installation,
                    const QString &program = QStringLiteral(PATCHER_EXECUTABLE),
                    const QByteArray &lastList = "patchlist.sig");
    QString installationPath(const QString &name) const;

    // Shared by the whole class. init makes the lists anew for each test but does not restore
    // other served files, so a test that changes one puts it back itself.
    PatchRunFixture *fixture = nullptr;
    // The directory the tests began in. Installations lie below it, and tests that change the
    // current directory return to it.
    QString testRoot;
    // Private key of a second pair made for this run, used to sign lists with a key other than
    // E2E_PRIVATE_KEY.
    QString otherKey;
    // What the latest runPatcher call captured. Each completed call replaces both, so a test that
    // runs the patcher twice has to check the first output before the second call.
    QByteArray out;
    QByteArray err;
};

void tst_signedlists::initTestCase()
{
    // Recorded before anything changes the current directory.
    testRoot = QDir::currentPath();
    fixture = new PatchRunFixture;
    QVERIFY2(fixture->start(), qPrintable(fixture->errorString()));
    otherKey = testRoot + QStringLiteral("/other.key");
    QCOMPARE(runPatchkit({QStringLiteral("keygen"), otherKey, testRoot + "/other.pem"}),
             QByteArray());
}

void tst_signedlists::cleanupTestCase()
{
    delete fixture;
}

void tst_signedlists::init()
{
    // A window test that fails halfway returns with the current directory still inside its
    // installation.
    QDir::setCurrent(testRoot);
    // Replaces lists and signatures the previous test or data row may have damaged. Going back to
    // 2000 after a test with 3000 does no harm, because the accepted serial is kept in each
    // installation's patchlist.serial.
    QVERIFY(publish(2000));
}

bool tst_signedlists::publish(quint64 serial, const QString &privateKey, const QStringList &options)
{
    // The extra options go before the game folder, which is the last argument: make --quiet --sign
    // KEY --serial 2500 --valid-days=1 FOLDER.
    const QByteArray problem = runPatchkit(
        QStringList{QStringLiteral("make"), QStringLiteral("--quiet"), QStringLiteral("--sign"),
                    privateKey, QStringLiteral("--serial"), QString::number(serial)} +
        options + QStringList{fixture->gameRoot()});
    // Callers see just true or false, so the kit's own words are logged here.
    if (!problem.isEmpty())
        qWarning("%s", problem.constData());
    return problem.isEmpty();
}

QString tst_signedlists::installationPath(const QString &name) const
{
    return testRoot + QLatin1Char('/') + name;
}

bool tst_signedlists::runPatcher(const QString &installation, const QString &program,
                                 const QByteArray &lastList)
{
    // Beside the installation, not in it, so that the captured output does not appear in the
    // snapshots tests compare.
    const QString outFile = installation + QStringLiteral(".out");
    const QString errFile = installation + QStringLiteral(".err");
    QProcess patcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets the window open without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    patcher.setProcessEnvironment(environment);
    patcher.setWorkingDirectory(installation);
    // Files can be read again and again while the patcher runs, and unlike an undrained pipe they
    // cannot fill up and block it.
    patcher.setStandardOutputFile(outFile);
    patcher.setStandardErrorFile(errFile);
    patcher.start(program, QStringList());
    if (!patcher.waitForStarted())
        return false;
    // The absence of the list files proves nothing alone, as they do not exist before the download
    // either. So lastList must have been named in the output first, and a result must have been
    // printed. The text may be in either stream, hence the look into both.
    const auto ended = [&] {
        const QByteArray text = readTestFile(outFile);
        return (text.contains(lastList) || readTestFile(errFile).contains(lastList)) &&
               (text.contains("Succeeded.\n") || readTestFile(errFile).contains("Failed: ")) &&
               !QFile::exists(installation + QStringLiteral("/patchlist.txt")) &&
               !QFile::exists(installation + QStringLiteral("/folders.txt")) &&
               !QFile::exists(installation + QStringLiteral("/patchlist.sig"));
    };
    (void)QTest::qWaitFor([&] { return ended() || patcher.state() != QProcess::Running; },
                          runTimeoutMs);
    // Asked again because the wait also returns when the patcher quits or the time runs out.
    const bool runEnded = ended();
    // The patcher stays open after its run, waiting for the player.
    const bool stillRunning = patcher.state() == QProcess::Running;
    patcher.terminate();
    // The output is read once the process is gone, so late lines are included.
    patcher.waitForFinished(30000);
    out = readTestFile(outFile);
    err = readTestFile(errFile);
    // A second run in the same installation must not find the earlier run's lines, which could
    // satisfy ended() too soon.
    QFile::remove(outFile);
    QFile::remove(errFile);
    // A patcher that quit by itself counts as a failure, even if its run was complete.
    return runEnded && stillRunning;
}

void tst_signedlists::signedSetIsAccepted()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("accepted"));
    // One part of the game is missing and one file is outdated, so the run has to fetch new files
    // as well as replace an old one.
    QDir(installation + QStringLiteral("/data")).removeRecursively();
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));

    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    QVERIFY2(out.contains("Downloading " E2E_URL "patchlist.sig"), out.constData());
    for (const QString &path : fixture->listedPaths())
        QVERIFY2(readTestFile(installation + QLatin1Char('/') + path) ==
                     readTestFile(fixture->served(path)),
                 qPrintable(path));
    // The accepted serial is stored in the installation; olderSerialAfterANewerOneIsRefused relies
    // on this record.
    QCOMPARE(readTestFile(installation + QStringLiteral("/patchlist.serial")),
             QByteArray("2000\n"));

    // The same set at the next start: accepted again, nothing fetched.
    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    // Counts the second run alone: patchlist.txt, folders.txt and patchlist.sig. A file fetched
    // again would make it four or more.
    QCOMPARE(out.count("Downloading "), 3);
}

// A set signed with an expiry, well within it: taken like any other.
void tst_signedlists::expiringSetIsAccepted()
{
    QVERIFY(publish(2500, QStringLiteral(E2E_PRIVATE_KEY), {QStringLiteral("--valid-days=1")}));
    // An expiring signature carries version 2 in its first line. The check makes sure the option
    // took effect, as a signature without expiry would be accepted just the same.
    QVERIFY(readTestFile(fixture->served(QStringLiteral("patchlist.sig")))
                .startsWith("corvan2-patch-signature 2\n"));
    const QString installation = fixture->upToDateInstallation(QStringLiteral("expiring"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));

    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    QCOMPARE(readTestFile(installation + QStringLiteral("/README")),
             readTestFile(fixture->served(QStringLiteral("README"))));
    QCOMPARE(readTestFile(installation + QStringLiteral("/patchlist.serial")),
             QByteArray("2500\n"));
}

void tst_signedlists::refusedSetChangesNothing_data()
{
    QTest::addColumn<QString>("fault");
    // Compared as a substring of the error output. Rows whose message goes on with a varying part,
    // such as a time, give its beginning; the others include the line's end.
    QTest::addColumn<QByteArray>("failedLine");
    QTest::newRow("one digest changed")
        << QStringLiteral("digest")
        << QByteArray("Failed: the signature in patchlist.sig does not match patchlist.txt and "
                      "folders.txt\n");
    QTest::newRow("signature removed")
        << QStringLiteral("remove")
        << QByteArray("Failed: patchlist.sig is missing; the patch lists are not signed\n");
    QTest::newRow("signature truncated")
        << QStringLiteral("truncate") << QByteArray("Failed: patchlist.sig is broken: ");
    QTest::newRow("made by another key")
        << QStringLiteral("other key")
        << QByteArray("Failed: patchlist.sig was made by another key");
    QTest::newRow("expired") << QStringLiteral("expired")
                             << QByteArray("Failed: the patch lists expired at ");
    QTest::newRow("expiry field damaged")
        << QStringLiteral("damage expiry")
        << QByteArray(
               "Failed: patchlist.sig is broken: the expires line is missing or malformed\n");
    // Version 1 never expires: an expiring signature must not pass as one.
    QTest::newRow("expiry dropped")
        << QStringLiteral("drop expiry")
        << QByteArray("Failed: the signature in patchlist.sig does not match patchlist.txt and "
                      "folders.txt\n");
}

void tst_signedlists::refusedSetChangesNothing()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, failedLine);
    const QString signature = fixture->served(QStringLiteral("patchlist.sig"));
    if (fault == QLatin1String("digest")) {
        // The listed digest of a file the installation lacks: an attacker's
        // build of it would be fetched if the list were taken.
        const QString list = fixture->served(QStringLiteral("patchlist.txt"));
        QByteArray text = readTestFile(list);
        // "README " has seven characters, so at is the first digit of the digest. That digit
        // becomes 0, or 1 if it was 0 already: the digest always changes but stays well formed,
        // and the signature alone can tell.
        const int at = text.indexOf("README ") + 7;
        text[at] = text[at] == '0' ? '1' : '0';
        QVERIFY(writeTestFile(list, text));
    } else if (fault == QLatin1String("remove")) {
        QVERIFY(QFile::remove(signature));
    } else if (fault == QLatin1String("truncate")) {
        QVERIFY(QFile::resize(signature, QFileInfo(signature).size() / 2));
    } else if (fault == QLatin1String("expired")) {
        // The lists stay as they are and the signature is genuine; its expiry is the sole reason
        // to refuse.
        QVERIFY(publishExpiredSignature(fixture->gameRoot()));
    } else if (fault.endsWith(QLatin1String(" expiry"))) {
        // Matches "damage expiry" and "drop expiry" but not "expired". The set is signed again
        // with an expiry because the one from init has no expires line to alter.
        QVERIFY(publish(2000, QStringLiteral(E2E_PRIVATE_KEY), {QStringLiteral("--valid-days=1")}));
        QByteArray text = readTestFile(signature);
        // The search includes the preceding newline, and the added 1 steps over it, so the range
        // covers the expires line with its own newline. A failed search gives -1 + 1 = 0 for
        // either position, which the check below catches.
        const int start = text.indexOf("\nexpires ") + 1;
        const int end = text.indexOf('\n', start) + 1;
        QVERIFY(start > 0 && end > start);
        // Damaging leaves a line whose value is no number. Dropping takes the line out and lowers
        // the version in the first line to match, so the file is well formed but no longer what
        // was signed.
        if (fault == QLatin1String("damage expiry"))
            text.replace(start, end - start, "expires 12x\n");
        else
            text.remove(start, end - start).replace("signature 2", "signature 1");
        QVERIFY(writeTestFile(signature, text));
    } else {
        // The remaining fault, "other key": the same lists and serial with a correct signature,
        // made with a key the patcher was not built for.
        QVERIFY(publish(2000, otherKey));
    }
    const QString installation =
        fixture->upToDateInstallation(QStringLiteral("refused-") + QTest::currentDataTag());
    // Gives the run files to fetch and replace. If the refused lists were used after all, the
    // snapshots would differ.
    QDir(installation + QStringLiteral("/data/maps")).removeRecursively();
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);

    QVERIFY2(runPatcher(installation), err.constData());
    QVERIFY2(err.contains(failedLine), err.constData());
    QCOMPARE(out.count("Downloading "), 3); // the lists and their signature, nothing else
    QCOMPARE(installationSnapshot(installation), before);
}

void tst_signedlists::olderSerialAfterANewerOneIsRefused()
{
    const QString installation = fixture->upToDateInstallation(QStringLiteral("rollback"));
    QVERIFY(publish(3000));
    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    QCOMPARE(readTestFile(installation + QStringLiteral("/patchlist.serial")),
             QByteArray("3000\n"));

    // An old signed set replayed, one that would bring an old README back.
    QVERIFY(writeTestFile(fixture->served(QStringLiteral("README")), "the version with holes\n"));
    QVERIFY(publish(2000));
    // Taken after the first run, so it contains the recorded serial 3000, which the refused run
    // must not lower.
    const QMap<QString, QByteArray> before = installationSnapshot(installation);
    QVERIFY(runPatcher(installation));
    QVERIFY2(err.contains("Failed: the patch lists (serial 2000) are older than the installed "
                          "version (serial 3000)\n"),
             err.constData());
    // The installed version is the one the accepted set left: it stays
    // playable.
    QVERIFY2(out.contains("Playing the installed version: the last patch run finished at "),
             out.constData());
    QCOMPARE(out.count("Downloading "), 3);
    QCOMPARE(installationSnapshot(installation), before);
    QVERIFY(fixture->generate()); // the sample README back for later tests
}

void tst_signedlists::refusalIsTheWindowsErrorState_data()
{
    // "remove" deletes the served signature; any other value publishes an expired one.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QByteArray>("failedLine");
    QTest::newRow("unsigned") << QStringLiteral("remove")
                              << QStringLiteral("The patch list is not signed.")
                              << QByteArray("Failed: patchlist.sig is missing");
    QTest::newRow("expired") << QStringLiteral("expired")
                             << QStringLiteral("The patch lists have expired.")
                             << QByteArray("Failed: the patch lists expired at ");
}

// In process, where the widgets can be read: the error state itself.
void tst_signedlists::refusalIsTheWindowsErrorState()
{
    QFETCH(QString, fault);
    QFETCH(QString, sentence);
    QFETCH(QByteArray, failedLine);
    if (fault == QLatin1String("remove"))
        QVERIFY(QFile::remove(fixture->served(QStringLiteral("patchlist.sig"))));
    else
        QVERIFY(publishExpiredSignature(fixture->gameRoot()));
    const QString installation =
        fixture->upToDateInstallation(QStringLiteral("window-") + QTest::currentDataTag());
    // A missing file that an accepted list would bring back; its absence is checked after the run.
    QFile::remove(installation + QStringLiteral("/README"));
    // Set before the window is created, as the patcher works on the installation in the current
    // directory.
    QDir::setCurrent(installation);
    ConsoleCapture console(ConsoleCapture::Merged);
    MainWindow window;
    window.show();
    auto *nameLabel = window.findChild<QLabel *>(QStringLiteral("nameLabel"));
    // Nothing else may follow the sentence.
    QVERIFY(waitUntilTheRunRests(
        &window, [&] { return nameLabel->text().endsWith(QLatin1Char('.')); }, runTimeoutMs));
    console.stop();
    QCOMPARE(nameLabel->text(), sentence);
    QVERIFY2(retryOfferProblem(&window).isEmpty(), qPrintable(retryOfferProblem(&window)));
    QVERIFY2(console.out().contains(failedLine), console.out().constData());
    // Relative names, so these checks look into the installation and have to come before the
    // return to testRoot.
    QVERIFY(!QFile::exists(QStringLiteral("README")));
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.txt")));
    QDir::setCurrent(testRoot);
}

void tst_signedlists::listFailureIsTheServers_data()
{
    // False leaves the port without a listener, so that connections are refused; the three scripts
    // are then unused.
    QTest::addColumn<bool>("listening");
    QTest::addColumn<Script>("patchlist");
    QTest::addColumn<Script>("folders");
    QTest::addColumn<Script>("signature");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QByteArray>("failure"); // a console line's start
    QTest::addColumn<int>("budgetMs");       // 0: no time is promised
    // Retries count too. The silent server is expected to see 3 requests, each with a limit of 10
    // s: about 30 s of the 45 s allowed. The row without a folder list stops at 2, as the
    // signature is not requested.
    QTest::addColumn<int>("requests");       // answered or not

    // Ten minutes in milliseconds, longer than the test itself waits, so for the patcher no answer
    // ever comes.
    const Script silent{Step::wait(600000)};
    // A well-formed entry with a digest of 64 digits, so the list itself gives no cause for the
    // failure.
    const Script list = ScriptedHttpServer::response(200, "README " + QByteArray(64, '0') + '\n');
    const Script folderList = ScriptedHttpServer::response(200, "data\n");
    const QString unreachable = QStringLiteral("Cannot reach the patch server.");
    // The same promise as without a key, though there are three lists.
    QTest::newRow("refuses connections") << false << Script() << Script() << Script() << unreachable
                                         << QByteArray("Failed: Connection refused") << 5000 << 0;
    QTest::newRow("accepts and never answers")
        << true << silent << silent << silent << unreachable
        << QByteArray("Failed: The server sent no complete answer header within 10 s") << 45000
        << 3;
    // A server that fails to send the signature has not sent an unsigned set.
    QTest::newRow("signature answers 500")
        << true << list << folderList << ScriptedHttpServer::response(500, "oops\n")
        << QStringLiteral("The server sent no list signature.")
        << QByteArray("Failed: Error transferring " E2E_URL "patchlist.sig") << 0 << 5;
    // Without its folder list a signed set cannot be checked: the signature
    // is not even asked for.
    QTest::newRow("folder list 404")
        << true << list << ScriptedHttpServer::response(404, "none\n") << Script()
        << QStringLiteral("The server sent no folder list.")
        << QByteArray("Failed: the signed patch lists cannot be checked without folders.txt\n") << 0
        << 2;
}

// In process, against a scripted server on the compiled-in address: each
// failure shows the sentence of its own cause, in the time promised, and
// leaves the installation as it was.
void tst_signedlists::listFailureIsTheServers()
{
    QFETCH(bool, listening);
    QFETCH(Script, patchlist);
    QFETCH(Script, folders);
    QFETCH(Script, signature);
    QFETCH(QString, sentence);
    QFETCH(QByteArray, failure);
    QFETCH(int, budgetMs);
    QFETCH(int, requests);

    // The address is compiled into the patcher, so nginx has to give up the port, either to the
    // scripted server or to nobody.
    fixture->server.stop();
    // On the heap so that it can be destroyed, and its port released, before nginx starts again
    // further down.
    auto server = std::make_unique<ScriptedHttpServer>();
    if (listening) {
        QVERIFY(server->listen(e2ePort));
        server->setRoute("/e2e/patchlist.txt", patchlist);
        server->setRoute("/e2e/folders.txt", folders);
        server->setRoute("/e2e/patchlist.sig", signature);
    }
    const QString installation = installationPath(
        QStringLiteral("server-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "old\n"));
    const QMap<QString, QByteArray> before = installationSnapshot(installation);

    QDir::setCurrent(installation);
    ConsoleCapture console(ConsoleCapture::Merged);
    QElapsedTimer clock;
    // Started before the window is created, so that the budget covers everything a player would
    // wait for.
    clock.start();
    auto *window = new MainWindow;
    window->show();
    auto *nameLabel = window->findChild<QLabel *>(QStringLiteral("nameLabel"));
    const bool ended = QTest::qWaitFor([&] { return nameLabel->text() == sentence; }, runTimeoutMs);
    // Taken before the wait for the run to rest, which must not count against the budget.
    const qint64 elapsed = clock.elapsed();
    // Nothing else may follow the sentence.
    if (ended)
        waitUntilTheRunRests(window, [&] { return nameLabel->text() == sentence; });
    console.stop();
    // From here on the results are copied and everything is put back before they are judged. A
    // failing check returns at once and would otherwise leave the window open and nginx stopped
    // for the tests that follow.
    const QString retryProblem = retryOfferProblem(window);
    const QString shown = nameLabel->text();
    delete window;
    QDir::setCurrent(testRoot);
    // Copied now, as the server that recorded them is destroyed on the next line.
    const QList<QByteArray> targets = server->requests();
    server.reset(); // nginx back on the port for the other tests
    QVERIFY(fixture->server.start());

    QVERIFY2(ended, qPrintable(shown));
    if (budgetMs > 0)
        QVERIFY2(elapsed < budgetMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(retryProblem.isEmpty(), qPrintable(retryProblem));
    QVERIFY2(console.out().contains(failure), console.out().constData());
    QCOMPARE(targets.size(), requests);
    // The time promise holds because the run gives up on the first list and does not go through
    // the same waits for the others. Where connections are refused there are no targets and the
    // loop does nothing.
    if (budgetMs > 0) {
        for (const QByteArray &target : targets)
            QCOMPARE(target, QByteArray("/e2e/patchlist.txt"));
    }
    QCOMPARE(installationSnapshot(installation), before);
}

// The patcher's own name holds blanks, which a list field cannot: make lists
// it as %20, and the real patcher fetches it under its name and finds it up
// to date at the next start.
void tst_signedlists::nameWithBlanksIsPublishedAndFetched()
{
    const QString name = QStringLiteral("Corvan2 - Autopatcher.exe");
    const QByteArray content = "the patcher, as published\n";
    QVERIFY(writeTestFile(fixture->served(name), content));
    // Runs on every way out, including a failed check. If the file stayed, the next publish would
    // list it for the later tests too.
    const auto unpublish = qScopeGuard([&] { QFile::remove(fixture->served(name)); });
    QVERIFY(publish(2001));
    // Compared as a whole line, so the escaped name and its digest must make up the entry with
    // nothing before or after them.
    QVERIFY(readTestFile(fixture->served(QStringLiteral("patchlist.txt")))
                .split('\n')
                .contains("Corvan2%20-%20Autopatcher.exe " + sha256Hex(content)));

    const QString installation = fixture->upToDateInstallation(QStringLiteral("blanks"));
    // The new file must be missing at first, or the run would have nothing to fetch.
    QVERIFY(!QFile::exists(installation + QLatin1Char('/') + name));
    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    // One string across two lines: the download is announced with the escaped URL, and its success
    // has to follow directly.
    QVERIFY2(out.contains("Downloading " E2E_URL "Corvan2%20-%20Autopatcher.exe...\nSucceeded.\n"),
             out.constData());
    QCOMPARE(readTestFile(installation + QLatin1Char('/') + name), content);
    // The escapes belong to the list and the URL. A file stored under the escaped name would be a
    // second, wrong one.
    QVERIFY(!QFile::exists(installation + QStringLiteral("/Corvan2%20-%20Autopatcher.exe")));

    QVERIFY(runPatcher(installation));
    QVERIFY2(!err.contains("Failed"), err.constData());
    QCOMPARE(out.count("Downloading "), 3); // the lists and their signature only
}

// A mirror is trusted no more than the patch server: a set that fails the
// check on one host sends the patcher to the next, whose good set it takes.
void tst_signedlists::tamperedSetGivesWayToTheMirror()
{
    NginxServer::Options options;
    options.port = MIRROR_PORT;
    NginxServer mirror(options);
    // The mirror gets the files and the signed lists as they are now, so this copy has to be made
    // before the patch server's set is altered below.
    for (const QString &path :
         fixture->listedPaths() + QStringList{QStringLiteral("patchlist.txt"),
                                              QStringLiteral("folders.txt"),
                                              QStringLiteral("patchlist.sig")})
        QVERIFY(
            mirror.writeFile(QStringLiteral("e2e/") + path, readTestFile(fixture->served(path))));
    QVERIFY2(mirror.start(), qPrintable(mirror.errorString()));
    // The patch server's set: another README under a digest of its own.
    const QByteArray evil = "run me\n";
    const QString list = fixture->served(QStringLiteral("patchlist.txt"));
    QByteArray text = readTestFile(list);
    const int at = text.indexOf("README ") + 7;
    // The full 64-digit digest is exchanged for the one of the new content. List and README agree
    // with each other, so a digest check would pass and the signature is what exposes the change.
    text.replace(at, 64, sha256Hex(evil));
    QVERIFY(writeTestFile(list, text));
    QVERIFY(writeTestFile(fixture->served(QStringLiteral("README")), evil));
    // init makes the lists anew but not README, so it is copied back from the mirror. The guard is
    // declared after mirror and therefore runs before mirror is destroyed.
    const auto restoreReadme = qScopeGuard([&] {
        writeTestFile(fixture->served(QStringLiteral("README")),
                      readTestFile(mirror.pathOf(QStringLiteral("e2e/README"))));
    });

    const QString installation = fixture->upToDateInstallation(QStringLiteral("mirrored"));
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), "older\n"));
    // A build that knows the mirror. The whole mirror URL is passed as lastList because a bare
    // "patchlist.sig" would already match the request to the first host, and the wait could end
    // before the mirror's turn.
    QVERIFY2(runPatcher(installation, QStringLiteral(MIRRORS_PATCHER_EXECUTABLE),
                        "Downloading " MIRROR_URL "patchlist.sig"),
             err.constData());
    QVERIFY2(err.contains("Patch server " E2E_URL " failed: the signature in patchlist.sig does "
                          "not match"),
             err.constData());
    // The first host's failure is reported but does not end the run; the mirror must not be
    // reported the same way.
    QVERIFY(!err.contains("Patch server " MIRROR_URL " failed"));
    QVERIFY(out.contains("Downloading " MIRROR_URL "README..."));
    QVERIFY(!out.contains("Downloading " E2E_URL "README"));
    QCOMPARE(readTestFile(installation + QStringLiteral("/README")),
             readTestFile(mirror.pathOf(QStringLiteral("e2e/README"))));
}

PATCHER_TEST_CLASS(tst_signedlists)
#include "tst_signedlists.moc"
