#pragma once

#include <QLockFile>
#include <QString>

/// Keeps a second patcher out of the installation for as long as this one
/// runs: two patchers would remove each other's list files and write the
/// same files. The lock is a file in the installation that the system frees
/// with the process, so a crashed patcher does not lock the game out.
class InstallationLock
{
public:
    static constexpr const char *fileName = "Corvan2 - Autopatcher.lock";

    InstallationLock();

    // False when another live patcher holds the installation, or the lock
    // file cannot be made; errorString() then says which.
    bool acquire();
    QString errorString() const;

private:
    QLockFile lock;
};
