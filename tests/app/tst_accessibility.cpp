// What a screen reader gets from the window: a name and a role for every
// image-only widget, the bars' values, and an event whenever the status line
// changes, through Qt's accessibility interfaces on the offscreen platform.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#ifdef PATCHER_QPA_ACCESSIBILITY
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

#include "app/mainwindow.h"
#include "tests/support/testregistry.h"

namespace {

// Copied out of the event, which need not outlive the handler's call. The object pointer serves
// only for comparison with the window's widgets.
struct RecordedEvent
{
    QObject *object = nullptr;
    QAccessible::Event type = QAccessible::InvalidEvent;
};

// At namespace scope because the update handler is a plain function without a context argument.
// Tests clear it before the step whose events they count.
QList<RecordedEvent> recorded;

void recordEvent(QAccessibleEvent *event)
{
    recorded.append({event->object(), event->type()});
}

} // namespace

// QtTest runs init() and cleanup() around every data row, so each row gets a fresh window, while
// the event handler is installed once for the whole class.
class tst_accessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void namesAndRoles_data();
    void namesAndRoles();
    void barsTellTheirValues();
    void statusLineChangeIsAnnounced_data();
    void statusLineChangeIsAnnounced();
    void minimiseLabelPressesLikeAClick();

private:
    // Searches the whole widget tree by object name; null when no widget has that name.
    QWidget *child(const char *name) const
    {
        return window->findChild<QWidget *>(QString::fromLatin1(name));
    }
    // Qt keeps and owns the interface, so tests must not delete it. Null when the widget is
    // missing, which namesAndRoles() checks for each widget it lists.
    QAccessibleInterface *interfaceOf(const char *name) const
    {
        return QAccessible::queryAccessibleInterface(child(name));
    }

    MainWindow *window = nullptr;
};

void tst_accessibility::initTestCase()
{
    // Events are sent only while the platform's accessibility is on, as a
    // screen reader turns it on; offscreen nothing does but this.
#ifdef PATCHER_QPA_ACCESSIBILITY
    if (QPlatformAccessibility *platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility())
        platform->setActive(true);
#endif
    QAccessible::installUpdateHandler(recordEvent);
}

void tst_accessibility::init()
{
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Showing the window can send events of its own; they must not count towards a test.
    recorded.clear();
}

void tst_accessibility::cleanup()
{
    delete window;
    window = nullptr;
}

void tst_accessibility::cleanupTestCase()
{
    // The handler is process-wide, so it is taken out again once these tests are done.
    QAccessible::installUpdateHandler(nullptr);
}

void tst_accessibility::namesAndRoles_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("name");
    // Held as int, so the enum needs no metatype of its own; the test casts the reported role the
    // same way.
    QTest::addColumn<int>("role");

    QTest::newRow("start") << "startGame"
                           << "Start the game" << int(QAccessible::Button);
    QTest::newRow("settings") << "startConfig"
                              << "Game settings" << int(QAccessible::Button);
    // The two title-bar widgets must report Button like the real push buttons, or a reader would
    // not present them as something to press.
    QTest::newRow("minimise") << "lblminimized"
                              << "Minimise" << int(QAccessible::Button);
    QTest::newRow("close") << "lblexit"
                           << "Close" << int(QAccessible::Button);
    QTest::newRow("file bar") << "progressBar"
                              << "Current file" << int(QAccessible::ProgressBar);
    QTest::newRow("total bar") << "totalprogressBar"
                               << "All files" << int(QAccessible::ProgressBar);
}

void tst_accessibility::namesAndRoles()
{
    QFETCH(QString, widget);
    QFETCH(QString, name);
    QFETCH(int, role);
    QAccessibleInterface *accessible = interfaceOf(qPrintable(widget));
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(int(accessible->role()), role);
    // Only the presence of a description is required here, not its wording.
    QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
    // Reachable from the window, as a reader walks it.
    QAccessibleInterface *top = QAccessible::queryAccessibleInterface(window);
    QVERIFY(top);
    // rect() and childAt() both use screen coordinates. Some child at the widget's centre is
    // enough; it is not compared with the widget itself.
    QVERIFY(top->childAt(accessible->rect().center().x(), accessible->rect().center().y()));
}

void tst_accessibility::barsTellTheirValues()
{
    // Called by name through the meta-object, which works whatever the slot's access.
    // invokeMethod() returns false when no slot matches, so a renamed slot or changed parameter
    // fails here. Within one thread the call is direct, and the bar can be read at once.
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressStatus", Q_ARG(qint64, 30),
                                      Q_ARG(qint64, 120), Q_ARG(QString, QString())));
    QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgressMaximumValue", Q_ARG(int, 3)));
    QVERIFY(QMetaObject::invokeMethod(window, "on_updateTotalProgress", Q_ARG(int, 2)));

    QAccessibleValueInterface *file = interfaceOf("progressBar")->valueInterface();
    QVERIFY(file);
    // The raw numbers must come through: 30 of 120, not 25 of 100 as a percentage would give.
    QCOMPARE(file->currentValue().toInt(), 30);
    QCOMPARE(file->maximumValue().toInt(), 120);
    QAccessibleValueInterface *total = interfaceOf("totalprogressBar")->valueInterface();
    QVERIFY(total);
    QCOMPARE(total->currentValue().toInt(), 2);
    QCOMPARE(total->maximumValue().toInt(), 3);
    // The values above are checked in every build; only the events depend on active accessibility,
    // so the skip comes after them.
    if (!QAccessible::isActive())
        QSKIP("the platform's accessibility cannot be turned on in this build");
    bool fileChange = false;
    bool totalChange = false;
    for (const RecordedEvent &event : recorded) {
        // One matching event is enough, since a bar may report several changes while its maximum
        // and value are set. The object is compared too, so that one bar's event cannot pass for
        // the other's.
        fileChange |=
            event.object == child("progressBar") && event.type == QAccessible::ValueChanged;
        totalChange |=
            event.object == child("totalprogressBar") && event.type == QAccessible::ValueChanged;
    }
    QVERIFY(fileChange);
    QVERIFY(totalChange);
}

void tst_accessibility::statusLineChangeIsAnnounced_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("a file") << "data/maps/town.dat";
    QTest::newRow("finished") << "Finished!";
    QTest::newRow("a fault") << "Cannot reach the patch server.";
}

// The status line's name is its text, and each new text is reported as a
// name change, which is what a reader speaks.
void tst_accessibility::statusLineChangeIsAnnounced()
{
    QFETCH(QString, text);
    // From a text of the test's own: the window's run may show this one.
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressLabel", Q_ARG(QString, QString())));
    // Drops the name change that setting the empty text may have caused, leaving only the one for
    // the row's text.
    recorded.clear();
    QVERIFY(QMetaObject::invokeMethod(window, "updateProgressLabel", Q_ARG(QString, text)));
    QAccessibleInterface *status = interfaceOf("nameLabel");
    QCOMPARE(status->text(QAccessible::Name), text);
    QCOMPARE(status->role(), QAccessible::StaticText);
    // The description stays the same while the name follows the text, so a reader can still tell
    // what the line is for.
    QCOMPARE(status->text(QAccessible::Description), QStringLiteral("Patch status"));
    if (!QAccessible::isActive())
        QSKIP("the platform's accessibility cannot be turned on in this build");
    int changes = 0;
    // A match adds 1. The total must be exactly 1: with 0 the reader stays silent, with 2 it could
    // speak the same text twice.
    for (const RecordedEvent &event : recorded)
        changes += event.object == child("nameLabel") && event.type == QAccessible::NameChanged;
    QCOMPARE(changes, 1);
}

void tst_accessibility::minimiseLabelPressesLikeAClick()
{
    QAccessibleActionInterface *actions = interfaceOf("lblminimized")->actionInterface();
    QVERIFY(actions);
    // Press must be the sole action offered; an extra one or a missing one fails the comparison.
    QCOMPARE(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    // Goes through the accessibility interface alone, without a mouse event, as a screen reader
    // would trigger it.
    actions->doAction(QAccessibleActionInterface::pressAction());
    // The window state may change only after events are processed, so this waits up to 5 seconds
    // and ends as soon as the window is minimised.
    QVERIFY(QTest::qWaitFor([this] { return window->isMinimized(); }, 5000));
}

PATCHER_TEST_CLASS(tst_accessibility)
#include "tst_accessibility.moc"
