/*
 * Fills in the accessible texts of a form whose widgets already exist, after registering the
 * interface factory for the two title bar labels.
 */
#include "app/windowaccessibility.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/label_exit.h"
#include "app/label_minimize.h"
#include "app/mainwindowform.h"
#include "app/titlebarlabelaccessible.h"

namespace {

// A null name leaves the accessible name untouched, while the description is replaced in either
// case.
void describeWidget(QWidget *widget, const char *name, const char *description)
{
    if (name)
        widget->setAccessibleName(QString::fromUtf8(name));
    widget->setAccessibleDescription(QString::fromUtf8(description));
}

} // namespace

void WindowAccessibility::describe(MainWindowForm *form)
{
    // Comes first because Qt caches an object's interface once it is made, and setting a name can
    // already cause that; a label queried earlier would keep its plain interface.
    TitleBarLabelAccessible::install();
    describeWidget(form->startConfig, "Game settings", "Opens the game's settings tool.");
    describeWidget(form->lblminimized, "Minimise", "Minimises the patcher's window.");
    describeWidget(form->lblexit, "Close", "Closes the patcher.");
    describeWidget(form->progressBar, "Current file", "How much of the current file has arrived.");
    describeWidget(form->totalprogressBar, "All files",
                   "How many of the files to fetch have arrived.");
    // No name of their own: a label's name is then its text.
    describeWidget(form->nameLabel, nullptr, "Patch status");
    describeWidget(form->progressFileLabel, nullptr, "Current file, percent");
    describeWidget(form->progressLabel, nullptr, "All files, percent");
    describeWidget(form->speedLabel, nullptr, "Transfer rate");
}
