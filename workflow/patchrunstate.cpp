#include "workflow/patchrunstate.h"

#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"
#include "verify/patchlistpublickey.h"
#include "workflow/installationlock.h"
#include "workflow/listfilecleanup.h"
#include "workflow/selfupdate.h"
#include "workflow/serverhosts.h"

PatchRunState::PatchRunState(QObject *parent)
    : QObject(parent)
{}

PatchRunState::~PatchRunState()
{
    stopVerification();
    // The workers go before the lock: a part file must be closed or removed
    // before another patcher may take the installation.
    delete selfUpdate;
    delete patchDownloader;
    delete listDownloader;
    delete verifyThread;
    // A run given up half-way (the window closed, RETRY) leaves no list in
    // the game folder. Only while the lock is this run's: the lists of
    // another patcher at work here are not ours to take. Nobody is left to
    // hear of a failure: the next start removes what stayed.
    if (installationLock)
        ListFileCleanup(*patchListPublicKey() != '\0').removeAll();
    installationLock.reset();
}

void PatchRunState::stopVerification()
{
    if (!verifyThread || !verifyThread->isRunning())
        return;
    verifyThread->requestInterruption();
    verifyThread->wait();
}
