// The patch run: list download, verification, patch download and finish.
#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <climits>
#include <cstdio>

#include "app/mainwindowform.h"
#include "app/repaintthrottle.h"
#include "app/startbuttonlook.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"
#include "verify/listsignature.h"
#include "verify/patchlistpublickey.h"
#include "verify/signedlistcheck.h"
#include "workflow/installationlock.h"
#include "workflow/listfilecleanup.h"
#include "workflow/runninggame.h"
#include "workflow/selfupdate.h"
#include "workflow/serverhosts.h"
#include "workflow/updatehandover.h"
#include "workflow/patchrunstate.h"

namespace {

QString percentText(qint64 percent)
{
    return QString::number(percent) + QLatin1Char('%');
}

// The bar takes 32-bit values: larger byte counts are scaled down together.
int scaledForBar(qint64 value, int shift)
{
    return int(value >> shift);
}

int barShiftFor(qint64 total)
{
    int shift = 0;
    while ((total >> shift) > INT_MAX)
        ++shift;
    return shift;
}

// The sentence names the list that failed: when patchlist.txt did arrive,
// "no patch list" would send the player and support after the wrong fault.
QString sentenceForListFailure(DownloadQueue::FailureKind kind, const QString &file)
{
    const bool folders = file == QLatin1String("folders.txt");
    const bool signature = file == QLatin1String(ListSignature::fileName);
    switch (kind) {
    case DownloadQueue::FailureKind::Unreachable:
        return QStringLiteral("Cannot reach the patch server.");
    case DownloadQueue::FailureKind::Refused:
        return folders     ? QStringLiteral("The server sent no folder list.")
               : signature ? QStringLiteral("The server sent no patch list signature.")
                           : QStringLiteral("The server sent no patch list.");
    case DownloadQueue::FailureKind::Damaged:
        return folders     ? QStringLiteral("The folder list is damaged.")
               : signature ? QStringLiteral("The patch list signature is broken.")
                           : QStringLiteral("The patch list is damaged.");
    case DownloadQueue::FailureKind::LocalFile:
        return QStringLiteral("Cannot write to the game folder.");
    case DownloadQueue::FailureKind::None:
        break;
    }
    return QString();
}

// Builds with a compiled-in key take only lists signed by it.
bool listsAreSigned()
{
    return *patchListPublicKey() != '\0';
}

void printFailure(const QString &reason)
{
    std::fprintf(stderr, "Failed: %s\n", reason.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

void MainWindow::stopRun(const QString &sentence, const QString &details, Retry retry)
{
    run->stopped = true;
    form->nameLabel->setText(sentence);
    form->nameLabel->setToolTip(details);
    retryOnStart = retry == Retry::Offered;
    if (retryOnStart)
        StartButtonLook::showRetry(form->startGame);
    else
        StartButtonLook::showWaiting(form->startGame);
}

bool MainWindow::lockInstallation()
{
    run->installationLock = std::make_unique<InstallationLock>();
    if (run->installationLock->acquire())
        return true;
    const QString reason = run->installationLock->errorString();
    // A folder that cannot take the lock file cannot take the game's files
    // either: that, not a second patcher, is what the player must hear.
    const QString sentence = run->installationLock->heldByAnother()
                                 ? QStringLiteral("Another patcher is running here.")
                                 : QStringLiteral("Cannot write to the game folder.");
    const Retry retry = run->installationLock->heldByAnother() ? Retry::NotOffered : Retry::Offered;
    run->installationLock.reset();
    printFailure(reason);
    stopRun(sentence, reason, retry);
    return false;
}

// Called after each list. patchlist.txt is all the run has to go by: without
// it whole, the installation cannot be checked, and a run that went on would
// report an unchecked installation as up to date. A folder list that the
// server did not give costs only the folders (their files then fail one by
// one), except where the signature must cover it.
bool MainWindow::listArrived()
{
    const DownloadQueue::FailureKind failure = run->listDownloader->firstFailure();
    if (failure == DownloadQueue::FailureKind::None)
        return true;
    const QString file = run->listDownloader->firstFailedFile();
    const bool serverSide = failure != DownloadQueue::FailureKind::LocalFile;
    if (serverSide && listsAreSigned() && file == QLatin1String(ListSignature::fileName)) {
        // No signature on the server is the signature check's to report; a
        // server that failed to send it is not an unsigned set.
        const int status = run->listDownloader->lastStatus();
        if (status == 404 || status == 410)
            return true;
    } else if (serverSide && file == QLatin1String("folders.txt")) {
        // A host that cannot give the whole set gives way to the next one.
        if (!listsAreSigned() && !run->hosts->hasNext())
            return true; // the transfer has printed its own "Failed:" line
        if (listsAreSigned())
            printFailure(QStringLiteral("the signed patch lists cannot be checked without "
                                        "folders.txt"));
    }
    // The transfer has printed its own "Failed:" line. What did arrive goes,
    // so the installation is left as it was.
    ListFileCleanup(listsAreSigned()).removeAll();
    if (serverSide && askNextHost(run->listDownloader->firstFailureText()))
        return false;
    // Past several hosts the one that failed last is no better a guide.
    stopRun(run->hosts->hasMirrors() && serverSide ? QStringLiteral("Cannot reach the patch server.")
                                              : sentenceForListFailure(failure, file),
            run->listDownloader->firstFailureText());
    return false;
}

// Files under a running game are never replaced: on Windows the game would
// hold them and the run would fail file by file, elsewhere it would run on a
// mix of old and new files.
bool MainWindow::gameIsClosed()
{
    const std::optional<RunningGame::Process> game = RunningGame::find();
    if (!game)
        return true;
    const QString reason = QStringLiteral("the game is running (%1); close it before patching")
                               .arg(QString::fromLocal8Bit(RunningGame::describe(*game).c_str()));
    printFailure(reason);
    removeListFiles();
    stopRun(QStringLiteral("Close the game before patching."), reason);
    return false;
}

bool MainWindow::askNextHost(const QString &reason)
{
    if (!run->hosts->hasMirrors())
        return false;
    std::fprintf(stderr, "Patch server %s failed: %s\n", run->hosts->current().toLocal8Bit().constData(),
                 reason.toLocal8Bit().constData());
    std::fflush(stderr);
    if (!run->hosts->moveToNext())
        return false;
    run->pendingLists = run->hosts->listUrls(listsAreSigned());
    run->listDownloader->append({run->pendingLists.takeFirst()});
    return true;
}

bool MainWindow::removeListFiles()
{
    ListFileCleanup cleanup(listsAreSigned());
    if (cleanup.removeAll())
        return true;
    std::fprintf(stderr, "%s\n", cleanup.errorString().toLocal8Bit().constData());
    std::fflush(stderr);
    stopRun(cleanup.shortErrorString(), cleanup.errorString());
    return false;
}

// A process started by an update waits for the one that started it.
bool MainWindow::waitForUpdatedPredecessor()
{
    const qint64 predecessor = SelfUpdate::previousProcess(QCoreApplication::arguments());
    if (predecessor == 0 || handover)
        return false;
    const auto takeLock = [this] {
        run->installationLock = std::make_unique<InstallationLock>();
        if (!run->installationLock->acquire())
            run->installationLock.reset();
        return bool(run->installationLock);
    };
    handover = new UpdateHandover(predecessor, takeLock, this);
    connect(handover, &UpdateHandover::ready, this, &MainWindow::patchStart);
    handover->start();
    return true;
}

void MainWindow::patchStart()
{
    if (waitForUpdatedPredecessor())
        return;
    if ((!run->installationLock && !lockInstallation()) || !removeListFiles())
        return;
    SelfUpdate::removeSetAsideCopies();
    run->listDownloader = new DownloadFile(run);
    connect(run->listDownloader, SIGNAL(finished()), this, SLOT(cfgStart()));
    connect(run->listDownloader, SIGNAL(updateProgressLabel(QString)), this,
            SLOT(updateProgressLabel(QString)));
    run->hosts = std::make_unique<ServerHosts>(ServerHosts::compiledIn());
    run->pendingLists = run->hosts->listUrls(listsAreSigned());
    // One list at a time: once one has failed for good the run stops, and a
    // silent server must not cost the tries of the lists after it.
    run->listDownloader->append({run->pendingLists.takeFirst()});
}

void MainWindow::updateProgressLabel(QString text)
{
    form->nameLabel->setText(text);
    repaintThrottle->changed();
}

void MainWindow::cfgStart()
{
    if (run->stopped || !listArrived())
        return;
    if (!run->pendingLists.isEmpty()) {
        run->listDownloader->append({run->pendingLists.takeFirst()});
        return;
    }
    // Before the worker exists: a refused set must not create a folder or
    // hash a file.
    if (listsAreSigned()) {
        SignedListCheck check(patchListPublicKey());
        const bool accepted = check.run();
        if (!check.notice().empty()) {
            std::fprintf(stderr, "%s\n", check.notice().c_str());
            std::fflush(stderr);
        }
        if (!accepted) {
            printFailure(QString::fromStdString(check.errorString()));
            removeListFiles();
            // A mirror's set passes the same check as the primary's or is
            // not taken: the next host may hold the good one.
            if (askNextHost(QString::fromStdString(check.errorString())))
                return;
            stopRun(QString::fromStdString(check.playerSentence()),
                    QString::fromStdString(check.errorString()));
            return;
        }
    }
    if (!gameIsClosed())
        return;
    if (!updatePatcherFirst())
        startVerification();
}

// The patcher's own file before every other: a new patcher may know more
// about the rest (a new key, a new address).
bool MainWindow::updatePatcherFirst()
{
    run->selfUpdate = new SelfUpdate(run->hosts->current(),
                                SelfUpdate::previousProcess(QCoreApplication::arguments()), run);
    if (!run->selfUpdate->needed())
        return false;
    form->nameLabel->setText(QStringLiteral("Updating the patcher\u2026"));
    connect(run->selfUpdate, &SelfUpdate::progress, this, &MainWindow::updateProgressStatus);
    connect(run->selfUpdate, &SelfUpdate::finished, this, [this](bool restarting) {
        if (!restarting) {
            startVerification();
            return;
        }
        // The successor removes what is left and waits for this process.
        removeListFiles();
        QCoreApplication::quit();
    });
    run->selfUpdate->start();
    return true;
}

void MainWindow::startVerification()
{
    form->nameLabel->setText(QStringLiteral("Preparing..."));
    run->verifyThread = new firstThread(run->hosts->current(), run);
    run->verifyThread->setFullCheck(fullCheck);
    connect(run->verifyThread, SIGNAL(updateTotalProgressMaximumValue(int)), this,
            SLOT(on_updateTotalProgressMaximumValue(int)));
    connect(run->verifyThread, SIGNAL(afterFirstThread(QStringList)), this,
            SLOT(onAction(QStringList)));
    run->verifyThread->start();
}

void MainWindow::on_updateTotalProgressMaximumValue(int count)
{
    form->totalprogressBar->setMaximum(count);
    run->totalFiles = count;
    form->progressLabel->setText(QStringLiteral("0%"));
}

void MainWindow::onAction(QStringList list)
{
    if (run->stopped)
        return;
    if (list.isEmpty()) {
        if (!finishRun())
            return;
        form->progressLabel->setText(percentText(100));
        form->progressFileLabel->setText(percentText(100));
        form->nameLabel->setText(QStringLiteral("Finished!"));
        form->progressBar->setMaximum(100);
        form->totalprogressBar->setMaximum(100);
        form->progressBar->setValue(100);
        form->totalprogressBar->setValue(100);
        return;
    }
    // Again: the game may have been started while the installation was
    // checked.
    if (!gameIsClosed())
        return;
    run->patchDownloader = new DownloadManager(run->hosts->current(), run);
    run->patchDownloader->append(list);
    connect(run->patchDownloader, SIGNAL(updateProgress(qint64, qint64, QString)), this,
            SLOT(updateProgressStatus(qint64, qint64, QString)));
    connect(run->patchDownloader, SIGNAL(updateTotalProgress(int)), this,
            SLOT(on_updateTotalProgress(int)));
    connect(run->patchDownloader, SIGNAL(updateProgressLabel(QString)), this,
            SLOT(updateProgressLabel(QString)));
    connect(run->patchDownloader, SIGNAL(activateStartButton()), this,
            SLOT(onactivateStartButton()));
}

void MainWindow::updateProgressStatus(qint64 received, qint64 total, QString rate)
{
    if (total < 0) {
        // The server gave no length: a busy bar and no percentage, rather
        // than a negative or meaningless figure.
        form->progressBar->setMaximum(0);
        form->progressBar->setValue(0);
        form->progressFileLabel->setText(QString());
    } else {
        const int shift = barShiftFor(total);
        form->progressBar->setMaximum(scaledForBar(total, shift));
        form->progressBar->setValue(scaledForBar(received, shift));
        form->progressFileLabel->setText(total != 0 ? percentText(received * 100 / total)
                                                    : percentText(100));
    }
    form->speedLabel->setText(rate);
    repaintThrottle->changed();
}

void MainWindow::on_updateTotalProgress(int succeeded)
{
    form->totalprogressBar->setValue(succeeded);
    const double percentage = double(succeeded) / double(run->totalFiles) * 100.0;
    form->progressLabel->setText(QString::number(percentage, 'f', 0) + QLatin1Char('%'));
    repaintThrottle->changed();
}

void MainWindow::onactivateStartButton()
{
    if (run->stopped)
        return;
    finishRun();
}

bool MainWindow::finishRun()
{
    if (!removeListFiles())
        return false;
    form->startGame->setStyleSheet(QStringLiteral(
        "QPushButton#startGame{border-image:url(:/noprefix/btn_start_1_up.png);}"
        "QPushButton#startGame:hover{border-image:url(:/noprefix/btn_start_1_on.png);}"));
    form->nameLabel->setText(QStringLiteral("Finished!"));
    form->startGame->setEnabled(true);
    return true;
}
