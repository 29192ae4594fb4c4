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

    bool isHeld() const { return lock.isLocked(); }
    // Gives the installation up while this object lives on, e.g. for an
    // updated patcher to take; acquire() may take it again.
    void release() { lock.unlock(); }
    // The process that the lock file names now, whoever holds it; 0 when
    // there is none or it cannot be read.
    qint64 ownerProcess() const;

private:
    // What the lock file on disk says about its owner: nothing usable, or
    // another computer's name, makes it stale.
    bool ownerCannotBeRunning() const;
    // Why a file the size of a lock cannot be made and written in the
    // current folder (a read-only file system, a full disk, ...), in the
    // system's words; empty when it can.
    static QString folderWriteError();

    QLockFile lock;
    // A stale lock that could not be removed because the folder is
    // read-only, or full.
    bool staleLockStuck = false;
    // After QLockFile could not make its file: QLockFile keeps the system's
    // reason to itself (and calls a read-only file system "permission
    // denied"), so a probe of the folder tells it.
    QString createError;
};
