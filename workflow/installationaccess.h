#pragma once

#include <QString>

#include <optional>

#include "workflow/runverdict.h"

/// Whether the run may touch the installation, apart from the window: the
/// installation lock, a running game, a file that a process holds open.
class InstallationAccess
{
public:
    // After the lock was asked for; reason is the lock's error, when it
    // failed.
    static RunVerdict afterLock(bool acquired, bool heldByAnother, const QString &reason);
    // Before files are replaced: the running game client as the console
    // names it, none when the game is closed.
    static RunVerdict beforeReplacing(const std::optional<QString> &runningGame);
    // A file could not be replaced because a process holds it open.
    static RunVerdict fileHeldOpen(const QString &reason);
};
