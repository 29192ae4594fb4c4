// The patch run: list download, verification, patch download and finish.
#include "app/mainwindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/mainwindowform.h"
#include "app/repaintthrottle.h"
#include "serverurl/patchserverurl.h"
#include "transfer/consolewriter.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"
#include "verify/patchlistpublickey.h"
#include "verify/signedlistcheck.h"
#include "workflow/installationlock.h"
#include "workflow/listfilecleanup.h"
#include "workflow/listphase.h"
#include "workflow/progressfigures.h"

namespace {

// Builds with a compiled-in key take only lists signed by it.
bool listsAreSigned()
{
    return *patchListPublicKey() != '\0';
}

} // namespace

void MainWindow::stopRun(const QString &sentence, const QString &details)
{
    runStopped = true;
    form->showStartButton(false);
    form->nameLabel->setText(sentence);
    form->nameLabel->setToolTip(details);
}

bool MainWindow::lockInstallation()
{
    installationLock = std::make_unique<InstallationLock>();
    if (installationLock->acquire())
        return true;
    const QString reason = installationLock->errorString();
    // A folder that cannot take the lock file cannot take the game's files
    // either: that, not a second patcher, is what the player must hear.
    const QString sentence = installationLock->heldByAnother()
                                 ? QStringLiteral("Another patcher is running here.")
                                 : QStringLiteral("Cannot write to the game folder.");
    installationLock.reset();
    ConsoleWriter::failed(reason);
    stopRun(sentence, reason);
    return false;
}

// Called after each list; the transfer has printed its own "Failed:" line.
bool MainWindow::listArrived()
{
    const ListPhase::Verdict verdict =
        ListPhase::afterList(listDownloader->firstFailure(), listDownloader->firstFailurePath(),
                             listDownloader->lastStatus(), listsAreSigned());
    if (verdict.goesOn)
        return true;
    if (!verdict.failureLine.isEmpty())
        ConsoleWriter::failed(verdict.failureLine);
    // What did arrive goes, so the installation is left as it was.
    ListFileCleanup(listsAreSigned()).removeAll();
    stopRun(verdict.sentence, listDownloader->firstFailureText());
    return false;
}

bool MainWindow::removeListFiles()
{
    ListFileCleanup cleanup(listsAreSigned());
    if (cleanup.removeAll())
        return true;
    ConsoleWriter::note(cleanup.errorString());
    form->nameLabel->setText(cleanup.shortErrorString());
    return false;
}

void MainWindow::patchStart()
{
    if (!lockInstallation() || !removeListFiles())
        return;
    listDownloader = new DownloadFile(this);
    connect(listDownloader, SIGNAL(finished()), this, SLOT(cfgStart()));
    connect(listDownloader, SIGNAL(updateProgressLabel(QString)), this,
            SLOT(updateProgressLabel(QString)));
    pendingLists = ListPhase::listUrls(patchServerBaseUrl(), listsAreSigned());
    // One list at a time: once one has failed for good the run stops, and a
    // silent server must not cost the tries of the lists after it.
    listDownloader->append({pendingLists.takeFirst()});
}

void MainWindow::updateProgressLabel(QString text)
{
    form->nameLabel->setText(text);
    repaintThrottle->changed();
}

void MainWindow::cfgStart()
{
    if (runStopped || !listArrived())
        return;
    if (!pendingLists.isEmpty()) {
        listDownloader->append({pendingLists.takeFirst()});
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
            stopRun(QString::fromStdString(check.playerSentence()),
                    QString::fromStdString(check.errorString()));
            return;
        }
    }
    form->nameLabel->setText(QStringLiteral("Preparing..."));
    verifyThread = new firstThread(this);
    verifyThread->setFullCheck(fullCheck);
    connect(verifyThread, SIGNAL(updateTotalProgressMaximumValue(int)), this,
            SLOT(on_updateTotalProgressMaximumValue(int)));
    connect(verifyThread, SIGNAL(afterFirstThread(QStringList)), this, SLOT(onAction(QStringList)));
    verifyThread->start();
}

void MainWindow::on_updateTotalProgressMaximumValue(int count)
{
    form->totalprogressBar->setMaximum(count);
    totalFiles = count;
    form->progressLabel->setText(QStringLiteral("0%"));
}

void MainWindow::onAction(QStringList list)
{
    if (runStopped)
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
    patchDownloader = new DownloadManager(this);
    patchDownloader->append(list);
    connect(patchDownloader, SIGNAL(updateProgress(qint64, qint64, QString)), this,
            SLOT(updateProgressStatus(qint64, qint64, QString)));
    connect(patchDownloader, SIGNAL(updateTotalProgress(int)), this,
            SLOT(on_updateTotalProgress(int)));
    connect(patchDownloader, SIGNAL(updateProgressLabel(QString)), this,
            SLOT(updateProgressLabel(QString)));
    connect(patchDownloader, SIGNAL(activateStartButton()), this, SLOT(onactivateStartButton()));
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
    form->progressLabel->setText(ProgressFigures::totalPercentText(succeeded, totalFiles));
    repaintThrottle->changed();
}

void MainWindow::onactivateStartButton()
{
    if (runStopped)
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
