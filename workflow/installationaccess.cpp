#include "workflow/installationaccess.h"

namespace {

const QString closeTheGame = QStringLiteral("Close the game before patching.");

} // namespace

// A folder that cannot take the lock file cannot take the game's files
// either: that, not a second patcher, is what the player must hear. Against
// another patcher RETRY would not help, only closing it does.
RunVerdict InstallationAccess::afterLock(bool acquired, bool heldByAnother, const QString &reason)
{
    if (acquired)
        return RunVerdict();
    RunVerdict verdict =
        heldByAnother
            ? RunVerdict::stop(QStringLiteral("Another patcher is running here."), reason,
                               RunVerdict::Button::Disabled)
            : RunVerdict::stop(QStringLiteral("Cannot write to the game folder."), reason);
    verdict.consoleLine = reason;
    return verdict;
}

// Files under a running game are never replaced: on Windows the game would
// hold them and the run would fail file by file, elsewhere it would run on a
// mix of old and new files.
RunVerdict InstallationAccess::beforeReplacing(const std::optional<QString> &runningGame)
{
    if (!runningGame)
        return RunVerdict();
    const QString reason =
        QStringLiteral("the game is running (%1); close it before patching").arg(*runningGame);
    RunVerdict verdict = RunVerdict::stop(closeTheGame, reason);
    verdict.consoleLine = reason;
    verdict.removesLists = true;
    return verdict;
}

// On Windows a file the game holds open refuses the move into place: the
// same cause as a running game, not a fault of that file.
RunVerdict InstallationAccess::fileHeldOpen(const QString &reason)
{
    RunVerdict verdict = RunVerdict::stop(closeTheGame, reason);
    verdict.consoleLine = reason + QStringLiteral("; another program holds it open");
    verdict.removesLists = true;
    return verdict;
}
