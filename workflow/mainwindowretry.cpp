// RETRY: the patch run again, in the same window, after one that could not
// check the game.
#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QEvent>

#include "app/mainwindowform.h"
#include "app/repaintthrottle.h"
#include "workflow/patchrunstate.h"

void MainWindow::retryRun()
{
    retryOnStart = false;
    // The failed run goes whole: its worker stops, its transfers and their
    // timers end and its lock is given up before the new run takes one.
    delete run;
    // A report that its worker queued for the window before it stopped would
    // otherwise reach the new run.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    run = new PatchRunState(this);
    form->resetRunDisplay();
    form->showStartButton(false);
    repaintThrottle->changed();
    patchStart();
}
