#pragma once

#include <QString>

/// What the run does at one of its decisions, as data: the window's slots
/// apply it (MainWindow::stopRun), the pure functions that make it
/// (ListPhase, InstallationAccess) are tested by tables.
struct RunVerdict
{
    // START's place once the run stopped.
    enum class Button {
        Retry,         // RETRY: a click runs the whole patch run again
        Disabled,      // START, disabled: only the player can mend the cause, elsewhere
        PlayInstalled, // START, enabled: the installed version is whole
    };

    bool goesOn = true;
    // The reason of a "Failed:" line, printed first; empty: none.
    QString consoleLine;
    // The run's list files go before anything else is decided.
    bool removesLists = false;
    // A host that failed the lists, reported with details as its reason.
    QString failedHost;
    // The next host is asked for all the lists, and the run goes on there.
    bool nextHost = false;
    // When the run stops: one sentence in the window, the console's reason
    // as its tooltip.
    QString sentence;
    QString details;
    Button button = Button::Retry;
    // Said on the console when START plays the installed version.
    QString playLine;

    static RunVerdict stop(const QString &sentence, const QString &details,
                           Button button = Button::Retry)
    {
        RunVerdict verdict;
        verdict.goesOn = false;
        verdict.sentence = sentence;
        verdict.details = details;
        verdict.button = button;
        return verdict;
    }
};
