#include "workflow/installationlock.h"

#include <QDir>

InstallationLock::InstallationLock()
    : lock(QString::fromLatin1(fileName))
{
    // A patch run can take hours; only a dead owner makes the lock stale,
    // never its age.
    lock.setStaleLockTime(0);
}

bool InstallationLock::acquire()
{
    return lock.tryLock(0);
}

QString InstallationLock::errorString() const
{
    const QString path = QDir::current().absoluteFilePath(QString::fromLatin1(fileName));
    switch (lock.error()) {
    case QLockFile::NoError:
        return QString();
    case QLockFile::LockFailedError: {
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
        return QStringLiteral("Cannot create %1: permission denied").arg(path);
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("Cannot create %1").arg(path);
}
