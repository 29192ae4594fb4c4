#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class DownloadFile;
class DownloadManager;
class InstallationLock;
class SelfUpdate;
class ServerHosts;
class firstThread;

/// Everything one patch run makes and holds: its workers, the lists still to
/// fetch, the file count and the installation lock. A run that is tried again
/// gets a new one, so nothing of the failed run (a transfer, a retry timer, a
/// queued report, the lock) can reach the next.
class PatchRunState : public QObject
{
    Q_OBJECT

public:
    explicit PatchRunState(QObject *parent = nullptr);
    // Stops the worker, ends every transfer and then gives the lock up.
    ~PatchRunState() override;

    // Asks a running worker to stop and waits for its thread to end; the
    // worker checks the request between files and while hashing, so the wait
    // is short. It is never terminated where it stands.
    void stopVerification();

    // Created by the run's steps as children of this object.
    firstThread *verifyThread = nullptr;
    DownloadManager *patchDownloader = nullptr;
    DownloadFile *listDownloader = nullptr;
    SelfUpdate *selfUpdate = nullptr;
    // The patch server and its mirrors: the run's lists and files come from
    // the current one, and a new run starts again at the first.
    std::unique_ptr<ServerHosts> hosts;
    // The lists not yet asked for, fetched one after another.
    QStringList pendingLists;
    int totalFiles = 0;
    // Held from the start of the run until the run is discarded.
    std::unique_ptr<InstallationLock> installationLock;
    // Set once the run has stopped in its error state: nothing further starts.
    bool stopped = false;
};
