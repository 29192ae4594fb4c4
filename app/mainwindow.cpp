/*
 * Assembles the window from its form, skin, keyboard control, repaint throttle and patch run, and
 * lets the player drag it, as it has no system title bar. The constructor's order matters: the
 * form comes first because everything after it uses the form's widgets, and the run starts last.
 * The destructor goes the other way, ending the run before the widgets go.
 */
#include "app/mainwindow.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkProxyFactory>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include "app/applicationicon.h"
#include "app/highdensity.h"
#include "app/keyboardcontrol.h"
#include "app/label_exit.h"
#include "app/label_minimize.h"
#include "app/mainwindowform.h"
#include "app/repaintthrottle.h"
#include "app/windowaccessibility.h"
#include "workflow/patchrunstate.h"

namespace {

// Qt 6 gives an event's positions as QPointF and deprecates x() and globalX().
QPoint localPosition(const QMouseEvent *event)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return event->position().toPoint();
#else
    return event->pos();
#endif
}

QPoint globalPosition(const QMouseEvent *event)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return event->globalPosition().toPoint();
#else
    return event->globalPos();
#endif
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , form(new MainWindowForm)
{
    // Every request goes straight to the patch server, never through a proxy.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QCoreApplication::setApplicationName(QStringLiteral("Corvan2 - Autopatcher"));

    form->setupForm(this);
    // Has to follow setupForm(), which sets a title of its own.
    setWindowTitle(QStringLiteral("Corvan2 - Autopatcher"));
    setWindowIcon(ApplicationIcon::load());
    setFixedSize(size());
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    form->progressBar->setValue(0);
    applySkin();

    // These connections are matched by text at run time, so a renamed signal or slot still
    // compiles but no longer connects.
    connect(form->lblminimized, SIGNAL(Mouse_Pressed_Minimize()), this,
            SLOT(Mouse_Pressed_Minimize()));
    connect(form->lblexit, SIGNAL(Mouse_Pressed_Exit()), this, SLOT(Mouse_Pressed_Exit()));

    form->startGame->setEnabled(false);
    WindowAccessibility::describe(form);
    // A child of the start button, which deletes it.
    new KeyboardControl(form->startGame, form->startConfig);
    repaintThrottle = new RepaintThrottle(form->centralwidget);
    run = new PatchRunState(this);
    patchStart();
}

MainWindow::~MainWindow()
{
    // The system may close the window while the worker runs (Alt+F4): the
    // run goes first, while the window is whole, so its worker's thread has
    // ended and its transfers are over before the widgets are destroyed.
    delete run;
    // The pointer is cleared so that nothing later in the teardown can reach the deleted run
    // through it.
    run = nullptr;
    // Frees only the set of pointers; the widgets are children and go with the base class.
    delete form;
}

void MainWindow::applySkin()
{
    QPalette palette;
    palette.setBrush(QPalette::Window,
                     QBrush(HighDensity::skinPixmap(QStringLiteral(":/noprefix/bkng.png"),
                                                    devicePixelRatioF())));
    setPalette(palette);

    // Each sheet set from here on replaces the one setupForm() gave the same widget. The selectors
    // use the object names set there, so both must change together.
    form->showStartButton(false);
    form->startConfig->setStyleSheet(QStringLiteral(
        "QPushButton#startConfig{border-image:url(:/noprefix/config_button.png);}"
        "QPushButton#startConfig:hover{border-image:url(:/noprefix/config_button_on.png);}"));
    form->lblminimized->setStyleSheet(QStringLiteral(
        "QLabel#lblminimized{border-image:url(:/noprefix/minimize_button.png);}"
        "QLabel#lblminimized:hover{border-image:url(:/noprefix/minimize_button_on.png);}"));
    form->lblexit->setStyleSheet(
        QStringLiteral("QLabel#lblexit{border-image:url(:/noprefix/close_button.png);}"
                       "QLabel#lblexit:hover{border-image:url(:/noprefix/close_button_on.png);}"));
}

// The one stop routine of every quit path.
void MainWindow::stopVerification()
{
    run->stopVerification();
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    const QPoint offset = localPosition(event);
    dragOffsetX = offset.x();
    dragOffsetY = offset.y();
    dragging = true;
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging)
        return;
    // Keeps the grabbed point under the cursor: grabbed at (100, 20) with the cursor now at (500,
    // 320), the window moves to (400, 300).
    move(globalPosition(event) - QPoint(dragOffsetX, dragOffsetY));
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event)
{
    // buttons() holds what is still pressed, so letting go of one of two held buttons does not end
    // the drag.
    if (event->buttons() == Qt::NoButton)
        dragging = false;
}

void MainWindow::Mouse_Pressed_Minimize()
{
    showMinimized();
}

void MainWindow::Mouse_Pressed_Exit()
{
    stopVerification();
    // Only asks the event loop to end; the destructor runs later, when main() returns.
    QCoreApplication::quit();
}
