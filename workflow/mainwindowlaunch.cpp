// The two buttons: start the game (and quit shortly after) or its settings tool.
#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/mainwindowform.h"
#include "workflow/programlauncher.h"

void MainWindow::on_startGame_clicked()
{
    if (retryOnStart) {
        retryRun();
        return;
    }
    // Once: a player who clicks again, or holds Enter, while the game takes
    // its time to appear must not start a second game.
    if (gameStarted)
        return;
    gameStarted = true;
    form->showStartButton(false);
    stopVerification();
    ProgramLauncher::startDetached(QStringLiteral("Corvan2.exe"));
    QTimer::singleShot(5000, Qt::CoarseTimer, this, SLOT(quitP()));
}

void MainWindow::on_startConfig_clicked()
{
    ProgramLauncher::startDetached(QStringLiteral("config.exe"));
}

void MainWindow::quitP()
{
    QCoreApplication::quit();
}
