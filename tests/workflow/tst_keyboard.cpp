// The window from the keyboard: Enter and Space start the game once START
// is usable and not before, Tab moves a visible ring between the buttons,
// and no single key closes the window.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "app/mainwindow.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testregistry.h"
#include "tests/workflow/patchrunfixture.h"

namespace {

// Sends simulated keys to a MainWindow living in the test process, while a scripted server offers
// a patch list with README as its one entry. These bytes are written to the installation and
// hashed for the list, so the two agree and no file is due for download. openWindow makes a
// folder, enters it and shows the window; a test then waits for the finished state and presses
// keys. init and cleanup restore the list answer, the current directory and the window pointer
// between tests.
const QByteArray readme = "readme\n";

} // namespace

class tst_keyboard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startKeysStartTheGameOnlyOnceUsable_data();
    void startKeysStartTheGameOnlyOnceUsable();
    void startPressedAgainStartsOneGame_data();
    void startPressedAgainStartsOneGame();
    void tabMovesAVisibleRing();
    void strayKeysLeaveTheWindowOpen_data();
    void strayKeysLeaveTheWindowOpen();

private:
    // Looks a widget up by object name at any depth. The result is null if there is none, which
    // tabMovesAVisibleRing uses to show that no ring exists yet.
    template <typename T = QWidget> T *child(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    // An up-to-date installation with the game stand-in, and the window
    // opened there, active; the run has not started its first transfer yet.
    void openWindow(const QString &name);
    // Gives up after 30 seconds. Qt events are processed during the wait, so the run in this same
    // process can go on.
    bool waitForFinished() const;
    // The list answered after delayMs: keys pressed meanwhile meet START
    // disabled.
    void serveList(int delayMs = 0);
    // The key goes to the widget with the focus, as a real one would. There is such a widget only
    // while the window is active.
    void press(int key) const { QTest::keyClick(QApplication::focusWidget(), Qt::Key(key)); }

    ScriptedHttpServer server;
    // Made by openWindow and deleted by cleanup, which QtTest also calls after a failed test.
    MainWindow *window = nullptr;
    QString testRoot;
};

void tst_keyboard::initTestCase()
{
    // Remembered before the first change of directory, because the installations are made below it
    // and cleanup returns to it.
    testRoot = QDir::currentPath();
    QVERIFY(server.listen(e2ePort));
    server.setRoute("/e2e/folders.txt", ScriptedHttpServer::response(200, ""));
}

void tst_keyboard::init()
{
    QDir::setCurrent(testRoot);
    // Undoes the delay that an earlier test may have put into the list answer.
    serveList();
}

void tst_keyboard::serveList(int delayMs)
{
    server.setRoute("/e2e/patchlist.txt",
                    ScriptedHttpServer::Script{ScriptedHttpServer::Step::wait(delayMs)} +
                        ScriptedHttpServer::response(200, "README " + sha256Hex(readme) + '\n'));
}

void tst_keyboard::cleanup()
{
    delete window;
    // Without the reset, a next test that fails before it opens a window would have cleanup delete
    // the old one twice.
    window = nullptr;
    QDir::setCurrent(testRoot);
}

void tst_keyboard::openWindow(const QString &name)
{
    const QString installation = testRoot + QLatin1Char('/') + name;
    QVERIFY(writeTestFile(installation + QStringLiteral("/README"), readme));
    const QString game = installation + QStringLiteral("/Corvan2.exe");
    QVERIFY(writeTestFile(game, "#!/bin/sh\npwd > corvan2-started.txt\n"));
    // A shell script starts only with the execute permission, which a newly written file lacks.
    QVERIFY(QFile::setPermissions(game, QFile::permissions(game) | QFile::ExeOwner));
    // Must come before the window is made, since the installation is whatever folder is current.
    QDir::setCurrent(installation);
    window = new MainWindow;
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

bool tst_keyboard::waitForFinished() const
{
    return QTest::qWaitFor(
        [this] { return child<QLabel>("nameLabel")->text() == QLatin1String("Finished!"); }, 30000);
}

void tst_keyboard::startKeysStartTheGameOnlyOnceUsable_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter (keypad)") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void tst_keyboard::startKeysStartTheGameOnlyOnceUsable()
{
    QFETCH(int, key);
    // Holds the list back for 2 seconds, so the first key press meets a run that cannot have
    // finished.
    serveList(2000);
    // Makes a plain folder name from the row's name: "Enter (keypad)" gives keys-Enterkeypad.
    openWindow(QStringLiteral("keys-") +
               QString::fromLatin1(QTest::currentDataTag()).remove(' ').remove('(').remove(')'));
    auto *start = child<QPushButton>("startGame");
    QSignalSpy startClicks(start, &QPushButton::clicked);
    QSignalSpy configClicks(child<QPushButton>("startConfig"), &QPushButton::clicked);

    QVERIFY(!start->isEnabled());
    press(key);
    QCOMPARE(startClicks.size(), 0);
    if (key != Qt::Key_Space) // Space is the focused SETTINGS button's own
        QCOMPARE(configClicks.size(), 0);

    QVERIFY(waitForFinished());
    // The end of the run moves the focus to START, so the same key now works without Tab.
    QCOMPARE(QApplication::focusWidget(), start);
    press(key);
    QCOMPARE(startClicks.size(), 1);
    QVERIFY(QTest::qWaitFor(
        [] { return readTestFile(QStringLiteral("corvan2-started.txt")).endsWith('\n'); }, 30000));
    QCOMPARE(readTestFile(QStringLiteral("corvan2-started.txt")).trimmed(),
             QDir::current().absolutePath().toLocal8Bit());
}

void tst_keyboard::startPressedAgainStartsOneGame_data()
{
    QTest::addColumn<QString>("press");
    QTest::newRow("mouse clicks") << "mouse";
    QTest::newRow("Return") << "Return";
    QTest::newRow("Space") << "Space";
}

// The game takes its time to appear, and the patcher waits 5 s before it
// quits: presses meanwhile start no second game.
void tst_keyboard::startPressedAgainStartsOneGame()
{
    QFETCH(QString, press);
    openWindow(QStringLiteral("once-") + QString(press).replace(' ', '-'));
    QVERIFY(
        writeTestFile(QStringLiteral("Corvan2.exe"), "#!/bin/sh\necho started >> launches.txt\n"));
    QVERIFY(waitForFinished());
    auto *start = child<QPushButton>("startGame");
    // Recorded right after the first press but checked at the end, so the launch count is examined
    // first.
    bool enabledAfterFirst = true;
    QString sheetAfterFirst;
    for (int i = 0; i < 5; ++i) {
        // The events go straight to START, because a button loses the focus when it is disabled
        // and later keys would land elsewhere.
        if (press == QLatin1String("mouse"))
            QTest::mouseClick(start, Qt::LeftButton);
        else
            QTest::keyClick(start,
                            press == QLatin1String("Space") ? Qt::Key_Space : Qt::Key_Return);
        if (i == 0) {
            enabledAfterFirst = start->isEnabled();
            sheetAfterFirst = start->styleSheet();
        }
    }
    QVERIFY(QTest::qWaitFor([] { return !readTestFile(QStringLiteral("launches.txt")).isEmpty(); },
                            30000));
    QTest::qWait(1000); // a second game would have written by now
    QCOMPARE(readTestFile(QStringLiteral("launches.txt")), QByteArray("started\n"));
    QVERIFY(!enabledAfterFirst);
    QCOMPARE(sheetAfterFirst, QStringLiteral("border-image:url(:/noprefix/btn_start_1_ds.png);"));
}

// The ring appears only once Tab has moved the focus, on the button that has
// it, and is drawn: a player on the mouse sees the window as before.
void tst_keyboard::tabMovesAVisibleRing()
{
    openWindow(QStringLiteral("tab"));
    QVERIFY(waitForFinished());
    auto *start = child<QPushButton>("startGame");
    auto *config = child<QPushButton>("startConfig");
    QCOMPARE(QApplication::focusWidget(), start);
    QVERIFY(!child<QLabel>("focusMark"));
    // The reference picture without a ring; the pictures below are compared with it button by
    // button.
    const QImage unmarked = window->grab().toImage();

    press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), config);
    auto *mark = child<QLabel>("focusMark");
    QVERIFY(mark);
    QVERIFY(mark->isVisible());
    QCOMPARE(mark->geometry(), config->geometry());
    const QImage onConfig = window->grab().toImage();
    // Converted to window coordinates, because the grabbed picture starts at the window's corner
    // while geometry() counts from the parent.
    const QRect configArea(config->mapTo(window, QPoint(0, 0)), config->size());
    QVERIFY(onConfig.copy(configArea) != unmarked.copy(configArea));

    press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), start);
    // The same label has moved; no second one is made for START.
    QCOMPARE(mark->geometry(), start->geometry());
    QVERIFY(mark->isVisible());
    const QImage onStart = window->grab().toImage();
    // The area of the button just left must match the reference exactly, so no trace of the ring
    // remains.
    QCOMPARE(onStart.copy(configArea), unmarked.copy(configArea));
    const QRect startArea(start->mapTo(window, QPoint(0, 0)), start->size());
    QVERIFY(onStart.copy(startArea) != unmarked.copy(startArea));

    // Backward movement has to take the ring along too.
    press(Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), config);
    QCOMPARE(mark->geometry(), config->geometry());
}

void tst_keyboard::strayKeysLeaveTheWindowOpen_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier);
    QTest::newRow("Delete") << int(Qt::Key_Delete) << int(Qt::NoModifier);
    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::NoModifier);
    QTest::newRow("F4") << int(Qt::Key_F4) << int(Qt::NoModifier);
    QTest::newRow("Ctrl+W") << int(Qt::Key_W) << int(Qt::ControlModifier);
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier);
}

void tst_keyboard::strayKeysLeaveTheWindowOpen()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    openWindow(QStringLiteral("stray"));
    QVERIFY(waitForFinished());
    QSignalSpy startClicks(child<QPushButton>("startGame"), &QPushButton::clicked);
    // Sent to the focused button and then to the window itself, since a key that the button
    // consumes would not reach the window's own handling.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTest::keyClick(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Lets a close that was only queued take effect before the window is checked.
    QCoreApplication::processEvents();
    QVERIFY(window->isVisible());
    QCOMPARE(startClicks.size(), 0);
    QCOMPARE(child<QLabel>("nameLabel")->text(), QStringLiteral("Finished!"));
}

PATCHER_TEST_CLASS(tst_keyboard)
#include "tst_keyboard.moc"
