// The assembled window: skin, meta-object, drag, title-bar labels, quitting.
#include <QApplication>
#include <QLabel>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "app/label_exit.h"
#include "app/label_minimize.h"
#include "app/mainwindow.h"
#include "tests/support/testregistry.h"
// Drives a real MainWindow that is shown on screen and reads the results back through Qt's own
// interfaces: geometry, palette, style sheets, meta-object and signal spies. Qt Test calls init()
// and cleanup() around every test function and every data row, so each one starts with a new
// window and no drag or click state carries over. Mouse input is built by hand and sent straight
// to a child widget, which makes the effect visible as soon as the call returns. Widgets are found
// by object name, so those names are part of what is tested.
class tst_mainwindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void frameAndSize();
    void skinStyleSheets_data();
    void skinStyleSheets();
    void backgroundIsThePalette();
    void startButtonDisabledUntilTheRunEnds();
    void slotsInIndexOrder();
    void labelMetaObjects_data();
    void labelMetaObjects();
    void dragMovesWindow_data();
    void dragMovesWindow();
    void labelPressNeverDrags_data();
    void labelPressNeverDrags();
    void doubleClickOnLabelIsTwoPresses();
    void minimiseLabelMinimises();
    void closeLabelQuitsWithZero();

private:
    // The search goes through all descendants, so a widget inside the central widget is found from
    // the window. The result is null unless both the name and the type T match.
    template <typename T = QWidget> T *child(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    void press(QWidget *target, QPoint local, Qt::MouseButton button);
    void moveHeld(QWidget *target, QPoint local, Qt::MouseButton button);
    void release(QWidget *target, QPoint local, Qt::MouseButton button);

    // Has no parent, so cleanup() must delete it.
    MainWindow *window = nullptr;
};

void tst_mainwindow::init()
{
    window = new MainWindow;
    window->move(200, 150);
    window->show();
    // Positions can be relied on only once the window system has shown the window. If this fails,
    // Qt Test does not run the test function.
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void tst_mainwindow::cleanup()
{
    delete window;
    window = nullptr;
}

// The button is passed twice: once as the cause of the event and once as the set of buttons held
// after it. sendEvent() delivers at once, and an event the target ignores travels on to its
// parents, which is how a press on a child can reach the window.
void tst_mainwindow::press(QWidget *target, QPoint local, Qt::MouseButton button)
{
    QMouseEvent event(QEvent::MouseButtonPress, local, target->mapToGlobal(local), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// No button causes a move, so the cause is NoButton and the held button appears only in the button
// set.
void tst_mainwindow::moveHeld(QWidget *target, QPoint local, Qt::MouseButton button)
{
    QMouseEvent event(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton, button,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The reverse of press(): the button is the cause, and none is held any more.
void tst_mainwindow::release(QWidget *target, QPoint local, Qt::MouseButton button)
{
    QMouseEvent event(QEvent::MouseButtonRelease, local, target->mapToGlobal(local), button,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void tst_mainwindow::frameAndSize()
{
    QCOMPARE(window->windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    // Window is 0x1 and FramelessWindowHint is 0x800, so this total also proves that no other hint
    // is set.
    QCOMPARE(int(window->windowFlags()), 0x801);
    QCOMPARE(window->size(), QSize(941, 508));
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(window->minimumSize(), QSize(941, 508));
    QCOMPARE(window->maximumSize(), QSize(941, 508));
    QCOMPARE(window->windowTitle(), QStringLiteral("Corvan2 - Autopatcher"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Corvan2 - Autopatcher"));
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
}

// Each row's tag is the object name of the widget to look up, so a tag can't be reworded freely.
// The startGame sheet has no selector and therefore holds in every state, while the others switch
// picture on hover.
void tst_mainwindow::skinStyleSheets_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::newRow("startGame") << "border-image:url(:/noprefix/btn_start_1_ds.png);";
    QTest::newRow("startConfig")
        << "QPushButton#startConfig{border-image:url(:/noprefix/config_button.png);}"
           "QPushButton#startConfig:hover{border-image:url(:/noprefix/config_button_on.png);}";
    QTest::newRow("lblminimized")
        << "QLabel#lblminimized{border-image:url(:/noprefix/minimize_button.png);}"
           "QLabel#lblminimized:hover{border-image:url(:/noprefix/minimize_button_on.png);}";
    QTest::newRow("lblexit")
        << "QLabel#lblexit{border-image:url(:/noprefix/close_button.png);}"
           "QLabel#lblexit:hover{border-image:url(:/noprefix/close_button_on.png);}";
}

void tst_mainwindow::skinStyleSheets()
{
    QFETCH(QString, sheet);
    QCOMPARE(child(QTest::currentDataTag())->styleSheet(), sheet);
}

void tst_mainwindow::backgroundIsThePalette()
{
    const QBrush brush = window->palette().brush(QPalette::Active, QPalette::Window);
    // A texture brush repeats instead of stretching, so the picture must have exactly the window's
    // size.
    QCOMPARE(brush.style(), Qt::TexturePattern);
    QCOMPARE(brush.texture().size(), QSize(941, 508));
    // Each colour group has its own brush. One set for Active alone would lose the picture when
    // the window loses focus.
    for (QPalette::ColorGroup group : {QPalette::Inactive, QPalette::Disabled})
        QCOMPARE(window->palette().brush(group, QPalette::Window).style(), Qt::TexturePattern);
}

// Builds its own window because init() has already processed events for the shared one while
// waiting for it to appear.
void tst_mainwindow::startButtonDisabledUntilTheRunEnds()
{
    // Checked before any event runs: the run goes on from the event loop.
    MainWindow fresh;
    auto *start = fresh.findChild<QPushButton *>(QStringLiteral("startGame"));
    QVERIFY(!start->isEnabled());
    QVERIFY(fresh.findChild<QPushButton *>(QStringLiteral("startConfig"))->isEnabled());
}

void tst_mainwindow::slotsInIndexOrder()
{
    const QMetaObject *meta = window->metaObject();
    QStringList signatures;
    // Starting at methodOffset() leaves out everything inherited from QMainWindow and its bases. A
    // signal declared in MainWindow would fail the type check below.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        // A parameter name written in the slot's declaration would be stored in the meta-object,
        // so the slots must be declared with unnamed parameters.
        for (const QByteArray &name : method.parameterNames())
            QVERIFY2(name.isEmpty(), method.methodSignature().constData());
        signatures << QString::fromLatin1(method.methodSignature());
    }
    const QStringList expected{
        "updateProgressStatus(qlonglong,qlonglong,QString)", // moc's name for qint64
        "updateProgressLabel(QString)",
        "onactivateStartButton()",
        "Mouse_Pressed_Exit()",
        "Mouse_Pressed_Minimize()",
        "on_startConfig_clicked()",
        "on_startGame_clicked()",
        "onAction(QStringList)",
        "patchStart()",
        "cfgStart()",
        "on_updateTotalProgress(int)",
        "on_updateTotalProgressMaximumValue(int)",
        "quitP()",
    };
    QCOMPARE(signatures, expected);
    QVERIFY(window->inherits("QMainWindow"));
    QVERIFY(window->qt_metacast("MainWindow"));
}

void tst_mainwindow::labelMetaObjects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("signal");
    QTest::newRow("exit") << "lblexit"
                          << "label_exit"
                          << "Mouse_Pressed_Exit()";
    QTest::newRow("minimise") << "lblminimized"
                              << "label_minimize"
                              << "Mouse_Pressed_Minimize()";
}

void tst_mainwindow::labelMetaObjects()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, signal);
    const QMetaObject *meta = child(name.toLatin1())->metaObject();
    QCOMPARE(QString::fromLatin1(meta->className()), className);
    QCOMPARE(QString::fromLatin1(meta->superClass()->className()), QStringLiteral("QLabel"));
    // Exactly one method beyond QLabel's own, so the method at methodOffset() is the signal.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod method = meta->method(meta->methodOffset());
    QCOMPARE(method.methodType(), QMetaMethod::Signal);
    QCOMPARE(method.access(), QMetaMethod::Public);
    QCOMPARE(QString::fromLatin1(method.methodSignature()), signal);
}

void tst_mainwindow::dragMovesWindow_data()
{
    QTest::addColumn<int>("buttonValue");
    QTest::addColumn<QString>("grabbed");
    QTest::newRow("left on background") << int(Qt::LeftButton) << "centralwidget";
    QTest::newRow("right on background") << int(Qt::RightButton) << "centralwidget";
    QTest::newRow("middle on background") << int(Qt::MiddleButton) << "centralwidget";
    QTest::newRow("left on the name label") << int(Qt::LeftButton) << "nameLabel";
    // A push button takes only the left button and ignores the others, so a right press passes on
    // to the parents. The left press on the same button is a row of labelPressNeverDrags().
    QTest::newRow("right on the config button") << int(Qt::RightButton) << "startConfig";
}

void tst_mainwindow::dragMovesWindow()
{
    QFETCH(int, buttonValue);
    const auto button = Qt::MouseButton(buttonValue);
    QFETCH(QString, grabbed);
    QWidget *target = child(grabbed.toLatin1());
    QVERIFY(target);
    const QPoint start = window->pos();
    const QPoint local(5, 3);
    const QPoint pressedInWindow = target->mapTo(window, local);

    press(target, local, button);
    // The screen position is worked out before the window moves, so the step of (30, 40) reaches
    // the window unchanged: from (200, 150) it would go to (230, 190).
    moveHeld(target, local + QPoint(30, 40), button);
    QCOMPARE(window->pos(), start + QPoint(30, 40));
    // The grabbed point stays under the cursor.
    QCOMPARE(window->mapToGlobal(pressedInWindow), target->mapToGlobal(local));
    release(target, local, button);
}

// Two labels with three buttons give six rows, tagged for example "lblexit 1" for the left button,
// and the config button adds a seventh.
void tst_mainwindow::labelPressNeverDrags_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("buttonValue");
    for (const char *name : {"lblexit", "lblminimized"}) {
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
            QTest::addRow("%s %d", name, int(button)) << QString::fromLatin1(name) << int(button);
    }
    QTest::newRow("left on the config button") << "startConfig" << int(Qt::LeftButton);
}

void tst_mainwindow::labelPressNeverDrags()
{
    QFETCH(QString, name);
    QFETCH(int, buttonValue);
    const auto button = Qt::MouseButton(buttonValue);
    QWidget *background = child("centralwidget");
    QWidget *target = child(name.toLatin1());

    // An earlier drag on the background leaves its grab point behind.
    press(background, QPoint(400, 200), Qt::LeftButton);
    release(background, QPoint(400, 200), Qt::LeftButton);
    const QPoint start = window->pos();

    // The exit label quits the application; nothing runs an event loop here.
    press(target, QPoint(8, 8), button);
    // The point (-60, 90) lies outside the target, as happens when the mouse is dragged off a
    // widget with the button still held.
    moveHeld(target, QPoint(-60, 90), button);
    QCOMPARE(window->pos(), start);
    release(target, QPoint(-60, 90), button);
}

// The second press of a double click arrives as MouseButtonDblClick, not as MouseButtonPress.
// QWidget's default handler passes it on to mousePressEvent(); an override that swallowed it would
// leave the count at 1.
void tst_mainwindow::doubleClickOnLabelIsTwoPresses()
{
    auto *label = child<label_minimize>("lblminimized");
    QSignalSpy presses(label, SIGNAL(Mouse_Pressed_Minimize()));
    // What the window system delivers for a double click.
    const QPoint at(8, 8);
    press(label, at, Qt::LeftButton);
    release(label, at, Qt::LeftButton);
    QMouseEvent second(QEvent::MouseButtonDblClick, at, label->mapToGlobal(at), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(label, &second);
    release(label, at, Qt::LeftButton);
    QCOMPARE(presses.count(), 2);
}

void tst_mainwindow::minimiseLabelMinimises()
{
    QVERIFY(!window->isMinimized());
    QTest::mouseClick(child("lblminimized"), Qt::LeftButton);
    // The window system may change the state later than the click, so the check is repeated until
    // it holds or times out.
    QTRY_VERIFY(window->isMinimized());
}

void tst_mainwindow::closeLabelQuitsWithZero()
{
    auto *label = child<label_exit>("lblexit");
    QSignalSpy presses(label, SIGNAL(Mouse_Pressed_Exit()));
    // The timer fires only once exec() is running, because a quit requested before that would be
    // lost and exec() would not return. The middle button shows that closing does not depend on
    // the left one.
    QTimer::singleShot(0, label, [label] { QTest::mousePress(label, Qt::MiddleButton); });
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(presses.count(), 1);
}

PATCHER_TEST_CLASS(tst_mainwindow)
#include "tst_mainwindow.moc"
