// The patch run: list download, verification, patch download and finish.
#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/mainwindowform.h"
#include "app/repaintthrottle.h"
#include "transfer/consolewriter.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/digestcache.h"
#include "verify/firstthread.h"
#include "verify/freedmemory.h"
#include "verify/patchlistpublickey.h"
#include "verify/signedlistcheck.h"
#include "workflow/installationlock.h"
#include "workflow/listfilecleanup.h"
#include "workflow/listphase.h"
#include "workflow/patchrunstate.h"
#include "workflow/progressfigures.h"
#include "workflow/runninggame.h"
#include "workflow/selfupdate.h"
#include "workflow/serverhosts.h"
#include "workflow/updatehandover.h"

namespace {

// Builds with a compiled-in key take only lists signed by it.
bool listsAreSigned()
{
    return *patchListPublicKey() != '\0';
}

// Read only when the lists failed: the stamps answer without reading a file.
ListPhase::Installed installedVersion(bool fullCheck)
{
    ListPhase::Installed installed;
    installed.fullCheck = fullCheck;
    DigestCache cache;
    if (!fullCheck && cache.load()) {
        if (const auto complete = cache.unchangedSinceComplete())
            installed.completeSince = complete->finishedAt;
    }
    return installed;
}

// True where START plays the installed version; the console says so.
bool playsInstalled(const ListPhase::StartOffer &offer)
{
    if (offer.playInstalled)
        ConsoleWriter::say(offer.consoleLine);
    return offer.playInstalled;
}

} // namespace

void MainWindow::stopRun(const QString &sentence, const QString &details, Retry retry)
{
    run->stopped = true;
    form->nameLabel->setText(sentence);
    form->nameLabel->setToolTip(details);
    retryOnStart = retry == Retry::Offered;
    if (retryOnStart)
        form->showRetryButton();
    else
        form->showStartButton(retry == Retry::PlayInstalled);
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
    ConsoleWriter::failed(reason);
    stopRun(sentence, reason, retry);
    return false;
}

// Called after each list; the transfer has printed its own "Failed:" line.
bool MainWindow::listArrived()
{
    const ListPhase::Verdict verdict = ListPhase::afterList(
        run->listDownloader->firstFailure(), run->listDownloader->firstFailurePath(),
        run->listDownloader->lastStatus(), listsAreSigned(), run->hosts->hasNext());
    if (verdict.goesOn)
        return true;
    if (!verdict.failureLine.isEmpty())
        ConsoleWriter::failed(verdict.failureLine);
    // What did arrive goes, so the installation is left as it was.
    ListFileCleanup(listsAreSigned()).removeAll();
    const QString details = run->listDownloader->firstFailureText();
    if (verdict.serverSide && askNextHost(details))
        return false;
    // Past several hosts the one that failed last is no better a guide.
    stopRun(verdict.serverSide && run->hosts->hasMirrors()
                ? QStringLiteral("Cannot reach the patch server.")
                : verdict.sentence,
            details,
            playsInstalled(ListPhase::afterListFailure(run->listDownloader->firstFailure(),
                                                       installedVersion(fullCheck)))
                ? Retry::PlayInstalled
                : Retry::Offered);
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
    ConsoleWriter::failed(reason);
    removeListFiles();
    stopRun(QStringLiteral("Close the game before patching."), reason);
    return false;
}

// On Windows a file the game holds open refuses the move into place: the
// same cause as a running game, not a fault of that file.
void MainWindow::stopForHeldFile(const QString &reason)
{
    if (run->stopped)
        return;
    ConsoleWriter::failed(reason + QStringLiteral("; another program holds it open"));
    removeListFiles();
    stopRun(QStringLiteral("Close the game before patching."), reason);
}

bool MainWindow::askNextHost(const QString &reason)
{
    if (!run->hosts->hasMirrors())
        return false;
    ConsoleWriter::serverFailed(run->hosts->current(), reason);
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
    ConsoleWriter::note(cleanup.errorString());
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
        if (!check.notice().empty())
            ConsoleWriter::note(QString::fromStdString(check.notice()));
        if (!accepted) {
            ConsoleWriter::failed(QString::fromStdString(check.errorString()));
            removeListFiles();
            // A mirror's set passes the same check as the primary's or is
            // not taken: the next host may hold the good one.
            if (askNextHost(QString::fromStdString(check.errorString())))
                return;
            stopRun(QString::fromStdString(check.playerSentence()),
                    QString::fromStdString(check.errorString()),
                    playsInstalled(
                        ListPhase::afterRefusedSet(check.outcome(), installedVersion(fullCheck)))
                        ? Retry::PlayInstalled
                        : Retry::Offered);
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
    run->selfUpdate = new SelfUpdate(
        run->hosts->current(), SelfUpdate::previousProcess(QCoreApplication::arguments()), run);
    if (!run->selfUpdate->needed())
        return false;
    form->nameLabel->setText(QStringLiteral("Updating the patcher\u2026"));
    connect(run->selfUpdate, &SelfUpdate::progress, this, &MainWindow::updateProgressStatus);
    run->selfUpdate->setInstallationLock(run->installationLock.get());
    connect(run->selfUpdate, &SelfUpdate::finished, this, [this](bool restarting) {
        if (!restarting) {
            // Given up for a successor that failed and not taken back.
            if (!run->installationLock->isHeld() && !lockInstallation())
                return;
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
    // Queued after afterFirstThread: by then the worker's list of addresses
    // is freed too, and its arena would keep the pages.
    connect(run->verifyThread, &QThread::finished, this, [] { FreedMemory::giveBack(); });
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
        form->progressLabel->setText(ProgressFigures::percentText(100));
        form->progressFileLabel->setText(ProgressFigures::percentText(100));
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
    // A new patcher that did not start is not fetched again in this run.
    const QString rolledBack = run->selfUpdate ? run->selfUpdate->rolledBackUrl() : QString();
    if (!rolledBack.isEmpty() && list.removeAll(rolledBack) > 0) {
        on_updateTotalProgressMaximumValue(int(list.size()));
        if (list.isEmpty()) {
            onAction(list);
            return;
        }
    }
    run->patchDownloader = new DownloadManager(run->hosts->fromCurrent(), run);
    run->patchDownloader->setHeldOpenCheck(&RunningGame::isInUseError);
    run->patchDownloader->append(list);
    connect(run->patchDownloader, &DownloadManager::fileHeldOpen, this,
            &MainWindow::stopForHeldFile);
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
    const ProgressFigures::FileBar bar = ProgressFigures::fileBar(received, total);
    form->progressBar->setMaximum(bar.maximum);
    form->progressBar->setValue(bar.value);
    form->progressFileLabel->setText(bar.percent);
    form->speedLabel->setText(rate);
    repaintThrottle->changed();
}

void MainWindow::on_updateTotalProgress(int succeeded)
{
    form->totalprogressBar->setValue(succeeded);
    form->progressLabel->setText(ProgressFigures::totalPercentText(succeeded, run->totalFiles));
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
    form->nameLabel->setText(QStringLiteral("Finished!"));
    form->showStartButton(true);
    return true;
}
