#include "workflow/patchrunstate.h"

#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"
#include "workflow/installationlock.h"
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
    installationLock.reset();
}

void PatchRunState::stopVerification()
{
    if (!verifyThread || !verifyThread->isRunning())
        return;
    verifyThread->requestInterruption();
    verifyThread->wait();
}
