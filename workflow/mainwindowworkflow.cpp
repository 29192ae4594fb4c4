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
#include "workflow/installationaccess.h"
#include "workflow/installationlock.h"
#include "workflow/listfilecleanup.h"
#include "workflow/listphase.h"
#include "workflow/patchrunstate.h"
#include "workflow/progressfigures.h"
#include "workflow/runninggame.h"
#include "workflow/runverdict.h"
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

} // namespace

void MainWindow::stopRun(const RunVerdict &verdict)
{
    if (!verdict.consoleLine.isEmpty())
        ConsoleWriter::failed(verdict.consoleLine);
    if (verdict.removesLists) {
        // The verdict's own sentence follows, or the next host's lists
        // replace these: a file left behind is only worth a line.
        ListFileCleanup cleanup(listsAreSigned());
        if (!cleanup.removeAll())
            ConsoleWriter::note(cleanup.errorString());
    }
    if (!verdict.failedHost.isEmpty())
        ConsoleWriter::serverFailed(verdict.failedHost, verdict.details);
    if (verdict.nextHost && run->hosts->moveToNext()) {
        run->pendingLists = run->hosts->listUrls(listsAreSigned());
        run->listDownloader->append({run->pendingLists.takeFirst()});
        return;
    }
    if (!verdict.playLine.isEmpty())
        ConsoleWriter::say(verdict.playLine);
    run->stopped = true;
    form->nameLabel->setText(verdict.sentence);
    form->nameLabel->setToolTip(verdict.details);
    retryOnStart = verdict.button == RunVerdict::Button::Retry;
    if (retryOnStart)
        form->showRetryButton();
    else
        form->showStartButton(verdict.button == RunVerdict::Button::PlayInstalled);
}

bool MainWindow::lockInstallation()
{
    run->installationLock = std::make_unique<InstallationLock>();
    const bool acquired = run->installationLock->acquire();
    const RunVerdict verdict =
        InstallationAccess::afterLock(acquired, !acquired && run->installationLock->heldByAnother(),
                                      acquired ? QString() : run->installationLock->errorString());
    if (verdict.goesOn)
        return true;
    run->installationLock.reset();
    stopRun(verdict);
    return false;
}

// Called after each list; the transfer has printed its own "Failed:" line.
bool MainWindow::listArrived()
{
    const DownloadFile *lists = run->listDownloader;
    const RunVerdict verdict = ListPhase::afterList(
        {lists->firstFailure(), lists->firstFailurePath(), lists->lastStatus(),
         lists->firstFailureText()},
        listsAreSigned(), *run->hosts, [this] { return installedVersion(fullCheck); });
    if (!verdict.goesOn)
        stopRun(verdict);
    return verdict.goesOn;
}

bool MainWindow::gameIsClosed()
{
    const std::optional<RunningGame::Process> game = RunningGame::find();
    const RunVerdict verdict = InstallationAccess::beforeReplacing(
        game ? std::optional<QString>(QString::fromLocal8Bit(RunningGame::describe(*game).c_str()))
             : std::nullopt);
    if (!verdict.goesOn)
        stopRun(verdict);
    return verdict.goesOn;
}

void MainWindow::stopForHeldFile(const QString &reason)
{
    if (!run->stopped)
        stopRun(InstallationAccess::fileHeldOpen(reason));
}

bool MainWindow::removeListFiles()
{
    ListFileCleanup cleanup(listsAreSigned());
    if (cleanup.removeAll())
        return true;
    ConsoleWriter::note(cleanup.errorString());
    stopRun(RunVerdict::stop(cleanup.shortErrorString(), cleanup.errorString()));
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
        check.run();
        if (!check.notice().empty())
            ConsoleWriter::note(QString::fromStdString(check.notice()));
        const RunVerdict verdict = ListPhase::afterSignatureCheck(
            check.outcome(), QString::fromStdString(check.errorString()), *run->hosts,
            [this] { return installedVersion(fullCheck); });
        if (!verdict.goesOn) {
            stopRun(verdict);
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
