/*
 * Replaces the program's own file with the listed one and decides whether this process or a new
 * one carries on. needed() compares digests and stores the two paths that start() relies on, so it
 * has to return true first. start() keeps the old file aside and downloads; fetched() then either
 * ends the work or hands over to startSuccessor(). From there a timer drives checkSuccessor()
 * until the new process holds the installation lock or rollBack() restores the old file. Each
 * outcome is reported through finished().
 */
#include "workflow/selfupdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "files/runningfile.h"
#include "transfer/consolewriter.h"
#include "transfer/downloadmanager.h"
#include "verify/filedigest.h"
#include "verify/packedpatchlist.h"
#include "verify/urlpath.h"
#include "workflow/installationlock.h"
#include "workflow/processstate.h"

namespace {
// The successor only has to start and take the lock: short polls.
constexpr int successorPollMs = 50;
} // namespace

qint64 SelfUpdate::previousProcess(const QStringList &arguments)
{
    // The last pair counts: "--after-update 12 --after-update 34" gives 34. An argument with
    // nothing after it gives 0.
    const int at = arguments.lastIndexOf(QLatin1String(afterUpdateArgument));
    if (at < 0 || at + 1 >= arguments.size())
        return 0;
    bool ok = false;
    const qint64 pid = arguments.at(at + 1).toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

QStringList SelfUpdate::restartArguments(const QStringList &arguments, qint64 pid)
{
    QStringList result;
    for (int i = 0; i < arguments.size(); ++i) {
        // Dropping the old pair keeps the arguments from growing with each update: "-a
        // --after-update 12" with pid 40 becomes "-a --after-update 40".
        if (arguments.at(i) == QLatin1String(afterUpdateArgument)) {
            ++i; // and its process id
            continue;
        }
        result << arguments.at(i);
    }
    result << QLatin1String(afterUpdateArgument) << QString::number(pid);
    return result;
}

std::string SelfUpdate::installedPathOf(const QString &executable, const QString &installation)
{
    // Both paths are resolved through links before they are compared, or a linked folder would
    // look like a different place. A path that does not exist resolves to an empty one.
    const QString program = QFileInfo(executable).canonicalFilePath();
    const QString folder = QFileInfo(installation).canonicalFilePath();
    if (program.isEmpty() || folder.isEmpty())
        return std::string();
    const QString relative = QDir(folder).relativeFilePath(program);
    // With the folder /games/a, a program at /games/b/p becomes "../b/p" and is refused. On
    // Windows a program on another drive stays absolute.
    if (relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative))
        return std::string();
    return QFile::encodeName(relative).toStdString();
}

std::string SelfUpdate::listedPathOf(const QString &executable, const QString &installation,
                                     const PackedPatchList &list)
{
    const std::string local = installedPathOf(executable, installation);
    return !local.empty() && list.digestFor(local) ? local : std::string();
}

void SelfUpdate::removeSetAsideCopies()
{
    // The current directory stands for the installation here, so it has to be set before this
    // call.
    const std::string local =
        installedPathOf(QCoreApplication::applicationFilePath(), QDir::currentPath());
    if (!local.empty())
        RunningFile().removeSetAside(local); // one still running stays for a later start
}

// The program's name is cut from the arguments, as restartArguments() expects, and the working
// directory is fixed now for the successor.
SelfUpdate::SelfUpdate(const QString &baseUrl, qint64 previousProcess, QObject *parent)
    : QObject(parent)
    , baseUrl(baseUrl)
    , previous(previousProcess)
    , executable(QCoreApplication::applicationFilePath())
    , arguments(QCoreApplication::arguments().mid(1))
    , workingDirectory(QDir::currentPath())
{
    successorPoll.setInterval(successorPollMs);
    connect(&successorPoll, &QTimer::timeout, this, &SelfUpdate::checkSuccessor);
}

// The poll is active only after start() has created runningFile, so the pointer is set whenever it
// is used here.
SelfUpdate::~SelfUpdate()
{
    // Closed while the successor had not proved itself: the old executable
    // is the one known to run.
    if (successorPoll.isActive())
        runningFile->restore(localPath);
}

bool SelfUpdate::needed()
{
    // Packed: the list may name hundreds of thousands of files.
    const PackedPatchList list = PackedPatchList::readFile("patchlist.txt");
    // This path is relative to the installation, and the file calls resolve it against the current
    // directory, which must not change in between.
    localPath = listedPathOf(executable, workingDirectory, list);
    if (localPath.empty())
        return false;
    // listedPathOf() returns a path only if the list has a digest for it, so the dereference has a
    // value.
    if (fileDigest(localPath.c_str()) == *list.digestFor(localPath))
        return false;
    // The address is built from the list's own spelling, which may differ from the local path. If
    // several entries match, the last one wins.
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (list.localPath(index) == localPath)
            listedPath = list.entry(index).joinedPath();
    }
    if (previous != 0)
        ConsoleWriter::say(QStringLiteral("The patcher's own file still differs from the patch "
                                          "list after its update; it is fetched once more "
                                          "without a restart."));
    return true;
}

void SelfUpdate::start()
{
    runningFile = std::make_unique<RunningFile>();
    if (!runningFile->keepAside(localPath)) {
        ConsoleWriter::failed(QStringLiteral("cannot set %1 aside: %2")
                                  .arg(QFile::decodeName(localPath.c_str()),
                                       QString::fromLocal8Bit(runningFile->errorString().c_str())));
        // Queued, so that the caller has returned from start() before it hears of the failure.
        QMetaObject::invokeMethod(
            this, [this] { emit finished(false); }, Qt::QueuedConnection);
        return;
    }
    downloader = new DownloadManager(baseUrl, this);
    connect(downloader, &DownloadManager::updateProgress, this, &SelfUpdate::progress);
    // fetched() runs whether or not the file arrived; this flag is how it tells the two apart.
    connect(downloader, &DownloadManager::updateTotalProgress, this, [this] { replaced = true; });
    connect(downloader, &DownloadManager::activateStartButton, this, &SelfUpdate::fetched);
    fileUrl = baseUrl + QString::fromStdString(urlPathOf(listedPath));
    downloader->append({fileUrl});
}

void SelfUpdate::fetched()
{
    if (!replaced) {
        // The transfer has printed its "Failed:" line; the old file serves on.
        runningFile->putBack(localPath);
        emit finished(false);
        return;
    }
    if (previous != 0) {
        // No restart to prove anything: what was kept aside goes (a running
        // image stays for a later start).
        runningFile->removeSetAside(localPath);
        emit finished(false);
        return;
    }
    startSuccessor();
}

void SelfUpdate::startSuccessor()
{
    const QStringList successorArguments =
        restartArguments(arguments, QCoreApplication::applicationPid());
    // The successor's sign of life is taking the lock.
    if (installationLock)
        installationLock->release();
    qint64 pid = 0;
    // Without a process id the successor could not be watched, so that counts as a failed start.
    // successor is still 0 then, and rollBack() skips its owner check.
    if (!QProcess::startDetached(executable, successorArguments, workingDirectory, &pid) ||
        pid <= 0) {
        rollBack(QStringLiteral("it could not be started"));
        return;
    }
    successor = pid;
    successorWait.start();
    successorPoll.start();
    QTimer::singleShot(0, this, &SelfUpdate::checkSuccessor);
}

void SelfUpdate::checkSuccessor()
{
    // A check still queued after the outcome was settled must not emit finished() twice.
    if (!successorPoll.isActive())
        return;
    // Tested before the process and the time limit, so a lock taken just in time still counts.
    if (installationLock && installationLock->ownerProcess() == successor) {
        successorPoll.stop();
        ConsoleWriter::say(QStringLiteral("The patcher was updated; restarting it."));
        emit finished(true);
        return;
    }
    // A script, or a program that fails at once, ends without the lock.
    if (!processIsRunning(successor))
        rollBack(QStringLiteral("it ended before taking over"));
    else if (successorWait.elapsed() >= successorWaitMs)
        rollBack(QStringLiteral("it did not take over within %1 s").arg(successorWaitMs / 1000));
}

void SelfUpdate::rollBack(const QString &why)
{
    // Stopping the poll also keeps the destructor from restoring the file a second time.
    successorPoll.stop();
    // Taken back first, so that a successor coming late cannot run beside
    // this one; one that has taken it meanwhile did prove itself.
    if (installationLock && !installationLock->acquire() && successor != 0 &&
        installationLock->ownerProcess() == successor) {
        ConsoleWriter::say(QStringLiteral("The patcher was updated; restarting it."));
        emit finished(true);
        return;
    }
    // If this fails, rolledBack stays false and rolledBackUrl() stays empty.
    if (!runningFile->restore(localPath)) {
        ConsoleWriter::failed(
            QStringLiteral("the updated patcher did not start (%1), and the previous one cannot "
                           "be put back: %2")
                .arg(why, QString::fromLocal8Bit(runningFile->errorString().c_str())));
        emit finished(false);
        return;
    }
    // Set before finished(), whose receiver may ask for rolledBackUrl() at once.
    rolledBack = true;
    ConsoleWriter::failed(QStringLiteral("the updated patcher did not start (%1); the previous "
                                         "one is back in its place and this run goes on without "
                                         "it.")
                              .arg(why));
    emit finished(false);
}
