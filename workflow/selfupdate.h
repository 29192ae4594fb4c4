#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>

class DownloadManager;
class InstallationLock;
class PackedPatchList;
class RunningFile;

/// The patcher's own executable comes first: where it lies in the
/// installation and is listed, it is checked against patchlist.txt and, where
/// it differs, fetched before every other file. A process that replaced its
/// own file starts its successor (same arguments and working directory, plus
/// --after-update <pid>) and quits; the successor waits for it
/// (UpdateHandover) and runs the whole patch run. It never restarts again:
/// if its file still differs, it says so, fetches the file once more and
/// goes on.
///
/// A new patcher that cannot run (a damaged file, a script that ends at
/// once) must not take the installation with it: the old executable is kept
/// beside it until the successor proves that it runs by taking the
/// installation lock, which this process gives up for it, within
/// successorWaitMs. Otherwise the old executable is put back, the console
/// says so, and the run goes on here without the patcher's own file.
class SelfUpdate : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *afterUpdateArgument = "--after-update";
    static constexpr int successorWaitMs = 30000;

    // The process whose update started this one (its id), or 0.
    static qint64 previousProcess(const QStringList &arguments);
    // The successor's arguments: these (the program's name not among them)
    // less any earlier --after-update pair, then ours naming pid.
    static QStringList restartArguments(const QStringList &arguments, qint64 pid);
    // The executable's local path (narrow encoding) relative to the
    // installation; empty when it is not inside it.
    static std::string installedPathOf(const QString &executable, const QString &installation);
    // The same, when the list names it; empty otherwise.
    static std::string listedPathOf(const QString &executable, const QString &installation,
                                    const PackedPatchList &list);

    // Removes the copies of this executable that earlier updates set aside.
    static void removeSetAsideCopies();

    // The executable is QCoreApplication::applicationFilePath(), taken now:
    // once its file is replaced, the name may no longer lead to it.
    SelfUpdate(const QString &baseUrl, qint64 previousProcess, QObject *parent = nullptr);
    // A successor that has not proved itself yet leaves the old executable
    // in place.
    ~SelfUpdate() override;

    // The lock this run holds: given up for the successor, taken again when
    // the successor fails. Needed before start().
    void setInstallationLock(InstallationLock *lock) { installationLock = lock; }

    // Reads patchlist.txt in the current directory: true when the executable
    // is listed and its file differs, so start() has something to fetch.
    bool needed();
    void start();

    // After finished(false): the file's address when the old executable was
    // put back, for the run to leave it out; empty otherwise.
    QString rolledBackUrl() const { return rolledBack ? fileUrl : QString(); }

signals:
    // The fetch is over. restarting: the successor runs and holds the lock,
    // and this process must quit; otherwise the run goes on here (the lock
    // given up for the successor may not be held again: the caller checks).
    void finished(bool restarting);
    void progress(qint64, qint64, QString);

private:
    void fetched();
    void startSuccessor();
    void checkSuccessor();
    void rollBack(const QString &why);

    QString baseUrl;
    qint64 previous = 0;
    QString executable;
    QStringList arguments;
    QString workingDirectory;
    std::string localPath;
    std::string listedPath;
    DownloadManager *downloader = nullptr;
    std::unique_ptr<RunningFile> runningFile;
    QString fileUrl;
    bool replaced = false;
    InstallationLock *installationLock = nullptr;
    qint64 successor = 0;
    QTimer successorPoll;
    QElapsedTimer successorWait;
    bool rolledBack = false;
};
