#include "workflow/installationlock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSysInfo>
#include <QTemporaryFile>

namespace {

// Qt writes its lock as lines: process id, application, host name, and on
// Qt 6 more after them. Far more than that is not a lock file of ours.
constexpr qint64 lockFileReadLimit = 4096;
// About what Qt writes into a lock file.
constexpr int lockFileSize = 256;

// Host names compare without case; on Windows Qt writes the computer name.
bool isThisMachine(const QString &host)
{
    if (host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0)
        return true;
#ifdef Q_OS_WIN
    if (host.compare(qEnvironmentVariable("COMPUTERNAME"), Qt::CaseInsensitive) == 0)
        return true;
#endif
    return false;
}

} // namespace

InstallationLock::InstallationLock()
    : lock(QString::fromLatin1(fileName))
{
    // A patch run can take hours; only an owner that cannot be running makes
    // the lock stale, never its age.
    lock.setStaleLockTime(0);
}

bool InstallationLock::acquire()
{
    // Qt itself takes over the lock of a dead process on this machine.
    if (lock.tryLock(0))
        return true;
    if (lock.error() == QLockFile::PermissionError || lock.error() == QLockFile::UnknownError) {
        createError = folderWriteError();
        return false;
    }
    if (lock.error() != QLockFile::LockFailedError || !ownerCannotBeRunning())
        return false;
    // removeStaleLockFile() still refuses a file that a live owner holds
    // locked, should one have written it meanwhile.
    if (lock.removeStaleLockFile())
        return lock.tryLock(0);
    // Or the folder takes no change: then that, not a second patcher, is
    // what keeps this run out.
    staleLockStuck = !folderWriteError().isEmpty();
    return false;
}

QString InstallationLock::folderWriteError()
{
    QTemporaryFile probe(QStringLiteral("./.corvan2-lock-probe-XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    // A full disk still takes an empty file: only its bytes fail.
    const QByteArray content(lockFileSize, '\n');
    if (probe.write(content) != content.size() || !probe.flush())
        return probe.errorString();
    return QString();
}

bool InstallationLock::ownerCannotBeRunning() const
{
    QFile file(QString::fromLatin1(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return false; // gone meanwhile, or not ours to judge
    const QByteArray text = file.read(lockFileReadLimit);
    const QList<QByteArray> lines = text.split('\n');
    bool pidOk = false;
    // Complete only up to the host name's line end: a patcher writing its
    // lock at this moment shows a cut name.
    const bool complete = lines.size() >= 4 && lines.at(0).toLongLong(&pidOk) > 0 && pidOk;
    if (!complete) {
        const QDateTime written = QFileInfo(file).lastModified();
        return qAbs(written.msecsTo(QDateTime::currentDateTime())) > unfinishedLockMs;
    }
    const QString host = QString::fromUtf8(lines.at(2));
    return !host.isEmpty() && !isThisMachine(host);
}

qint64 InstallationLock::ownerProcess() const
{
    qint64 pid = 0;
    QString host;
    QString application;
    return lock.getLockInfo(&pid, &host, &application) && isThisMachine(host) ? pid : 0;
}

bool InstallationLock::heldByAnother() const
{
    return lock.error() == QLockFile::LockFailedError && !staleLockStuck;
}

QString InstallationLock::errorString() const
{
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(fileName));
    switch (lock.error()) {
    case QLockFile::NoError:
        return QString();
    case QLockFile::LockFailedError: {
        if (staleLockStuck)
            return QStringLiteral("Cannot remove %1, left by a patcher that is no longer "
                                  "running: the folder takes no changes")
                .arg(path);
        qint64 pid = 0;
        QString host;
        QString application;
        if (lock.getLockInfo(&pid, &host, &application))
            return QStringLiteral("Another patcher (process %1) is already running in this "
                                  "folder; it holds %2")
                .arg(pid)
                .arg(path);
        return QStringLiteral("Another patcher is already running in this folder; it holds %1")
            .arg(path);
    }
    case QLockFile::PermissionError:
    case QLockFile::UnknownError:
        break;
    }
    QString reason = createError;
    if (reason.isEmpty() && lock.error() == QLockFile::PermissionError)
        reason = QStringLiteral("permission denied");
    if (reason.isEmpty())
        return QStringLiteral("Cannot create %1").arg(path);
    // The system's sentence continues ours.
    reason[0] = reason.at(0).toLower();
    return QStringLiteral("Cannot create %1: %2").arg(path, reason);
}
