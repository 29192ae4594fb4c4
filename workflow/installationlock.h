#pragma once

#include <QLockFile>
#include <QString>

/// Keeps a second patcher out of the installation for as long as this one
/// runs: two patchers would remove each other's list files and write the
/// same files. The lock is a file in the installation. A lock whose owner
/// cannot be running is taken over: one left empty or unreadable by a crash
/// or a power cut, one written on another computer (a folder restored from a
/// backup or moved), one of a dead process. A live patcher on this machine
/// keeps it.
class InstallationLock
{
public:
    static constexpr const char *fileName = "Corvan2 - Autopatcher.lock";
    // A starting patcher writes its lock within moments of creating it; until
    // then the file is empty or cut, and must not pass for a crash's.
    static constexpr qint64 unfinishedLockMs = 5000;

    InstallationLock();

    // False when another live patcher holds the installation, or the lock
    // file cannot be made; errorString() then says which.
    bool acquire();
    // After a failed acquire(): true when a patcher holds the lock, false
    // when the file could not be made (a read-only folder, a full disk).
    bool heldByAnother() const;
    QString errorString() const;

private:
    // What the lock file on disk says about its owner: nothing usable, or
    // another computer's name, makes it stale.
    bool ownerCannotBeRunning() const;
    // Whether a new file can be made in the current folder.
    static bool folderTakesFiles();

    QLockFile lock;
    // A stale lock that could not be removed because the folder is
    // read-only, or full.
    bool staleLockStuck = false;
};
