// The form on a plain window: every widget's place, look and first state.
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "app/label_exit.h"
#include "app/label_minimize.h"
#include "app/mainwindowform.h"
#include "tests/support/testregistry.h"
namespace {

// Compared as a string with the sheet of all six labels, so even a change of spacing counts.
const QString whiteText = QStringLiteral("color: rgb(255, 255, 255);");
// Shared by both progress bars and compared character for character, tabs and line breaks
// included. Both gradient stops name the same colour, #7E3F19, which tst_resources also uses as
// the fill when it measures the background's tracks.
const QString barSheet = QStringLiteral(
    "QProgressBar\n{\n    text-align: center;\n    color: #ffffff;\n"
    "\tbackground-color: rgba(0,0,0,0);\n\tborder: 8px;\n}\n\n"
    "QProgressBar::chunk\n{\n      background:  qlineargradient(x1: 1, y1: 0 x2: 0, y2: 1, "
    "stop: 0 #7E3F19, stop: 1.0 #7E3F19);\n\t  border-radius: 5px;\n}");

} // namespace

// Applies the form to a plain QMainWindow, so the values seen are the form's own, before
// MainWindow changes any. That is why the title here is "MainWindow" and the two corner labels
// carry only a text colour, while tst_mainwindow expects the final title and the picture sheets.
class tst_mainwindowform : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void widgetTable_data();
    void widgetTable();
    void buttonFonts_data();
    void buttonFonts();
    void progressBarsStartEmpty_data();
    void progressBarsStartEmpty();
    void percentageLabelPalette_data();
    void percentageLabelPalette();
    void stackingOrder();
    void textsAndTitle();
    void menuBarTakesNoRoom();

private:
    // Returns a plain QWidget, so a test that needs the real class has to cast or ask the
    // meta-object.
    QWidget *child(const char *name) const
    {
        return window->findChild<QWidget *>(QString::fromLatin1(name));
    }

    QMainWindow *window = nullptr;
    MainWindowForm *form = nullptr;
};

void tst_mainwindowform::init()
{
    window = new QMainWindow;
    form = new MainWindowForm;
    // The window stays hidden here. Geometry, fonts and palettes can be read without showing it,
    // and only menuBarTakesNoRoom() needs a layout.
    form->setupForm(window);
}

void tst_mainwindowform::cleanup()
{
    // The form goes first, so its widget pointers do not outlive the widgets, which are deleted
    // with the window as its descendants.
    delete form;
    delete window;
}

// Tags are object names. An empty font family or a point size of -1 means that the row does not
// check that value. The buttons' alignment of -1 is never compared, since only labels and progress
// bars are checked for it.
void tst_mainwindowform::widgetTable_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("fontFamily");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<int>("alignment");

    const int centred = int(Qt::AlignCenter);
    const QString light = QStringLiteral("Bahnschrift Light");
    QTest::newRow("lblminimized") << "label_minimize" << QRect(871, 5, 17, 17) << "Bahnschrift"
                                  << 12 << whiteText << centred;
    QTest::newRow("lblexit") << "label_exit" << QRect(895, 5, 17, 17) << "Bahnschrift" << 12
                             << whiteText << centred;
    QTest::newRow("nameLabel") << "QLabel" << QRect(316, 438, 180, 12) << light << 8 << whiteText
                               << int(Qt::AlignLeft | Qt::AlignVCenter);
    QTest::newRow("speedLabel") << "QLabel" << QRect(529, 440, 60, 9) << light << 8 << whiteText
                                << centred;
    // This rectangle, the one of totalprogressBar and those of the four text labels are repeated
    // in tst_resources, where the background picture is measured against them. A widget that moves
    // needs the change in both places.
    QTest::newRow("progressBar") << "QProgressBar" << QRect(316, 451, 274, 2) << light << -1
                                 << barSheet << centred;
    QTest::newRow("startGame") << "QPushButton" << QRect(753, 439, 125, 35)
                               << "Bahnschrift SemiBold SemiConden" << 48
                               << QStringLiteral("border: none;\n") << -1;
    QTest::newRow("startConfig") << "QPushButton" << QRect(44, 439, 125, 35)
                                 << "Bahnschrift SemiBold Condensed" << 24
                                 << QStringLiteral(
                                        ":disabled {\nfilter: grayscale(30%);\nborder: none;\n}")
                                 << -1;
    QTest::newRow("totalprogressBar") << "QProgressBar" << QRect(316, 475, 274, 2) << QString()
                                      << -1 << barSheet << int(Qt::AlignRight | Qt::AlignVCenter);
    QTest::newRow("progressLabel")
        << "QLabel" << QRect(611, 471, 26, 9) << light << -1 << whiteText << centred;
    QTest::newRow("progressFileLabel")
        << "QLabel" << QRect(611, 446, 26, 9) << light << -1 << whiteText << centred;
}

void tst_mainwindowform::widgetTable()
{
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, fontFamily);
    QFETCH(int, pointSize);
    QFETCH(QString, styleSheet);
    QFETCH(int, alignment);

    QWidget *widget = child(QTest::currentDataTag());
    QVERIFY(widget);
    // Gives the most derived class that has its own meta-object, so a plain QLabel in place of
    // label_exit would fail.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // The geometry is relative to the parent, so the numbers below mean something only if the
    // parent is the central widget.
    QCOMPARE(widget->parentWidget(), form->centralwidget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->styleSheet(), styleSheet);
    if (!fontFamily.isEmpty())
        QCOMPARE(widget->font().family(), fontFamily);
    if (pointSize > 0)
        QCOMPARE(widget->font().pointSize(), pointSize);
    // The cast also succeeds for label_exit and label_minimize, which derive from QLabel.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(int(label->alignment()), alignment);
    if (auto *bar = qobject_cast<QProgressBar *>(widget))
        QCOMPARE(int(bar->alignment()), alignment);
}

void tst_mainwindowform::buttonFonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("start") << "startGame";
    QTest::newRow("config") << "startConfig";
}

// The families already carry "SemiBold" in their names, so the weight itself must stay Normal.
// Compared with the enum because its number differs between Qt versions.
void tst_mainwindowform::buttonFonts()
{
    QFETCH(QString, name);
    const QFont font = child(name.toLatin1())->font();
    QVERIFY(!font.bold());
    QVERIFY(!font.italic());
    QCOMPARE(int(font.weight()), int(QFont::Normal));
    QVERIFY(font.kerning());
}

void tst_mainwindowform::progressBarsStartEmpty_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("file") << "progressBar";
    QTest::newRow("total") << "totalprogressBar";
}

void tst_mainwindowform::progressBarsStartEmpty()
{
    QFETCH(QString, name);
    auto *bar = qobject_cast<QProgressBar *>(child(name.toLatin1()));
    QVERIFY(bar);
    // A new QProgressBar has the value -1, below its minimum, so 0 shows that the form sets it.
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    // The bars are only 2 pixels high and have no room for text; separate labels stand beside
    // them.
    QVERIFY(!bar->isTextVisible());
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    QVERIFY(!bar->invertedAppearance());
    QVERIFY(!bar->autoFillBackground());
}

void tst_mainwindowform::percentageLabelPalette_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("total") << "progressLabel";
    QTest::newRow("file") << "progressFileLabel";
}

void tst_mainwindowform::percentageLabelPalette()
{
    QFETCH(QString, name);
    const QPalette palette = child(name.toLatin1())->palette();
    const QColor white(255, 255, 255, 255);
    const QColor transparent(0, 0, 0, 0);
    // Checked group by group, because a role set for Active alone would leave other colours in an
    // inactive or disabled window.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            QCOMPARE(palette.brush(group, role), QBrush(white, Qt::SolidPattern));
        // Brush equality includes the pattern, so a solid brush of zero alpha is expected and an
        // empty brush would fail.
        for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window})
            QCOMPARE(palette.brush(group, role), QBrush(transparent, Qt::SolidPattern));
        QCOMPARE(palette.brush(group, QPalette::PlaceholderText),
                 QBrush(QColor(255, 255, 255, 128), Qt::SolidPattern));
    }
}

void tst_mainwindowform::stackingOrder()
{
    // raise() moves a widget to the end of its parent's children: the list
    // order is the stacking order from bottom to top.
    QStringList order;
    for (QObject *object : form->centralwidget->children()) {
        if (object->isWidgetType())
            order << object->objectName();
    }
    // progressBar lies at the bottom and progressFileLabel on top.
    const QStringList expected{
        "progressBar", "lblminimized",     "lblexit",       "nameLabel",  "startGame",
        "startConfig", "totalprogressBar", "progressLabel", "speedLabel", "progressFileLabel"};
    QCOMPARE(order, expected);
}

void tst_mainwindowform::textsAndTitle()
{
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("MainWindow"));
    QCOMPARE(window->size(), QSize(941, 508));
    // findChildren() goes through all levels and includes subclasses, so the two corner labels are
    // checked as well.
    for (QLabel *label : window->findChildren<QLabel *>())
        QVERIFY2(label->text().isEmpty(), qPrintable(label->objectName()));
    for (QPushButton *button : window->findChildren<QPushButton *>())
        QVERIFY2(button->text().isEmpty(), qPrintable(button->objectName()));
    // With tracking on, a label receives mouse moves even while no button is held.
    QVERIFY(form->lblexit->hasMouseTracking());
    QVERIFY(form->lblminimized->hasMouseTracking());
}

void tst_mainwindowform::menuBarTakesNoRoom()
{
    // QMainWindow::menuBar() creates a bar if none is set, so only the comparison with the form's
    // pointer proves that the form's own bar is installed.
    QCOMPARE(window->menuBar(), form->menubar);
    QVERIFY(form->menubar->actions().isEmpty());
    QCOMPARE(window->centralWidget(), form->centralwidget);
    // QMainWindow lays out its menu bar and central widget when it is shown, so the positions
    // below are meaningful only after this.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The widgets' coordinates are window coordinates only if the empty menu
    // bar pushes nothing down.
    QCOMPARE(form->centralwidget->mapTo(window, QPoint(0, 0)), QPoint(0, 0));
    // The same point as in the lblexit row of the widget table; a menu bar 20 pixels high would
    // make it (895, 25).
    QCOMPARE(form->lblexit->mapTo(window, QPoint(0, 0)), QPoint(895, 5));
}

PATCHER_TEST_CLASS(tst_mainwindowform)
#include "tst_mainwindowform.moc"
