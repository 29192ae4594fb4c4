#pragma once

#include <QString>

/// Replacing a file that may be a running program, the patcher's own
/// executable. On POSIX the rename over it that every replacement makes is
/// enough: the running process keeps the old file's inode. Windows refuses to
/// overwrite a running image but lets it be renamed: there prepare() renames it
/// aside in its folder as NAME.old-<pid>, so that the new file can be moved
/// in, and rollBack() renames it back if the new one did not arrive.
class RunningFile
{
public:
    explicit RunningFile(const QString &path);

    // Before the new version is moved in. False (errorString()) when the file
    // cannot be made room for.
    bool prepare();
    // After a failed replacement: the old file is put back where it was.
    void rollBack();
    QString errorString() const { return error; }

    // The name a running file of this process is set aside under.
    static QString asideNameFor(const QString &path, qint64 pid);
    // Removes what earlier runs set aside beside path (PATH.old-<digits>);
    // one that cannot be removed yet (still running) stays for a later start.
    static void removeLeftovers(const QString &path);

private:
    QString path;
    QString aside;
    QString error;
};
