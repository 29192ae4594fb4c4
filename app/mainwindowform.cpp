/*
 * Lays out the window in fixed pixel coordinates and switches the looks of its start button.
 * setupForm() creates and names the widgets, blanks their texts through retranslateForm() and last
 * connects the window's slots by those names. Its style sheets are a first state: the skin and the
 * show...Button() methods later replace several of them whole. The object names are therefore
 * shared with the sheets' selectors and the window's slot names, and cannot be changed here alone.
 */
#include "app/mainwindowform.h"

#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "app/label_exit.h"
#include "app/label_minimize.h"

namespace {

const char *const whiteText = "color: rgb(255, 255, 255);";

// Shared by both bars: a transparent strip whose filled part is one colour,
// drawn over the track painted into the background image.
const char *const progressBarSheet =
    "QProgressBar\n{\n    text-align: center;\n    color: #ffffff;\n"
    "\tbackground-color: rgba(0,0,0,0);\n\tborder: 8px;\n}\n\n"
    "QProgressBar::chunk\n{\n      background:  qlineargradient(x1: 1, y1: 0 x2: 0, y2: 1, "
    "stop: 0 #7E3F19, stop: 1.0 #7E3F19);\n\t  border-radius: 5px;\n}";

// Without a point size, or with one of 0 or less, the font keeps the application's default size.
// The family names passed here are also the keys PlatformFonts substitutes, so a new family needs
// an entry there too.
QFont familyFont(const char *family, int pointSize = -1)
{
    QFont font;
    font.setFamily(QString::fromUtf8(family));
    if (pointSize > 0)
        font.setPointSize(pointSize);
    return font;
}

QFont buttonFont(const char *family, int pointSize)
{
    QFont font = familyFont(family, pointSize);
    font.setBold(false);
    font.setItalic(false);
    font.setWeight(QFont::Normal); // 50 on Qt 5's scale, 400 on Qt 6's
    font.setKerning(true);
    return font;
}

// White text on transparent backgrounds, so the skin shows through behind the labels. The
// placeholder's alpha of 128 out of 255 is about half opaque.
QPalette percentageLabelPalette()
{
    const QBrush white(QColor(255, 255, 255, 255), Qt::SolidPattern);
    const QBrush transparent(QColor(0, 0, 0, 0), Qt::SolidPattern);
    const QBrush placeholder(QColor(255, 255, 255, 128), Qt::SolidPattern);
    QPalette palette;
    // All three groups get the same brushes, so the labels do not change colour when the window
    // loses focus or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::WindowText, white);
        palette.setBrush(group, QPalette::Button, transparent);
        palette.setBrush(group, QPalette::Text, white);
        palette.setBrush(group, QPalette::ButtonText, white);
        palette.setBrush(group, QPalette::Base, transparent);
        palette.setBrush(group, QPalette::Window, transparent);
        palette.setBrush(group, QPalette::PlaceholderText, placeholder);
    }
    return palette;
}

} // namespace

void MainWindowForm::setupForm(QMainWindow *window)
{
    // A name the caller has already given is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QString::fromUtf8("MainWindow"));
    // MainWindow fixes its size to this one, and the coordinates below are absolute within it, so
    // a new size means placing the widgets again.
    window->resize(941, 508);
    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QString::fromUtf8("centralwidget"));

    lblminimized = new label_minimize(centralwidget);
    lblminimized->setObjectName(QString::fromUtf8("lblminimized"));
    lblminimized->setGeometry(QRect(871, 5, 17, 17));
    lblminimized->setFont(familyFont("Bahnschrift", 12));
    // Move events then reach the label even with no button held.
    lblminimized->setMouseTracking(true);
    lblminimized->setStyleSheet(QString::fromUtf8(whiteText));
    lblminimized->setAlignment(Qt::AlignCenter);

    lblexit = new label_exit(centralwidget);
    lblexit->setObjectName(QString::fromUtf8("lblexit"));
    // The minimise label ends at 871 + 17 = 888, which leaves a gap of 7 pixels before this one.
    lblexit->setGeometry(QRect(895, 5, 17, 17));
    lblexit->setFont(familyFont("Bahnschrift", 12));
    lblexit->setMouseTracking(true);
    lblexit->setStyleSheet(QString::fromUtf8(whiteText));
    lblexit->setAlignment(Qt::AlignCenter);

    nameLabel = new QLabel(centralwidget);
    nameLabel->setObjectName(QString::fromUtf8("nameLabel"));
    nameLabel->setGeometry(QRect(316, 438, 180, 12));
    nameLabel->setFont(familyFont("Bahnschrift Light", 8));
    nameLabel->setStyleSheet(QString::fromUtf8(whiteText));
    nameLabel->setScaledContents(false);

    speedLabel = new QLabel(centralwidget);
    speedLabel->setObjectName(QString::fromUtf8("speedLabel"));
    speedLabel->setGeometry(QRect(529, 440, 60, 9));
    speedLabel->setFont(familyFont("Bahnschrift Light", 8));
    speedLabel->setStyleSheet(QString::fromUtf8(whiteText));
    speedLabel->setAlignment(Qt::AlignCenter);

    progressBar = new QProgressBar(centralwidget);
    progressBar->setObjectName(QString::fromUtf8("progressBar"));
    // Only 2 pixels high, to fit the painted track. It ends at 316 + 274 = 590, just past
    // speedLabel's right edge at 589.
    progressBar->setGeometry(QRect(316, 451, 274, 2));
    progressBar->setFont(familyFont("Bahnschrift Light"));
    progressBar->setAutoFillBackground(false);
    progressBar->setStyleSheet(QString::fromUtf8(progressBarSheet));
    progressBar->setValue(0);
    progressBar->setAlignment(Qt::AlignCenter);
    // No text would fit in a bar this thin; the labels to its right have room for it.
    progressBar->setTextVisible(false);
    progressBar->setOrientation(Qt::Horizontal);
    progressBar->setInvertedAppearance(false);

    startGame = new QPushButton(centralwidget);
    startGame->setObjectName(QString::fromUtf8("startGame"));
    startGame->setGeometry(QRect(753, 439, 125, 35));
    // The family name is cut at 31 characters, as the font's registry name is.
    startGame->setFont(buttonFont("Bahnschrift SemiBold SemiConden", 48));
    startGame->setStyleSheet(QString::fromUtf8("border: none;\n"));

    startConfig = new QPushButton(centralwidget);
    startConfig->setObjectName(QString::fromUtf8("startConfig"));
    startConfig->setGeometry(QRect(44, 439, 125, 35));
    startConfig->setFont(buttonFont("Bahnschrift SemiBold Condensed", 24));
    startConfig->setStyleSheet(
        QString::fromUtf8(":disabled {\nfilter: grayscale(30%);\nborder: none;\n}"));

    totalprogressBar = new QProgressBar(centralwidget);
    totalprogressBar->setObjectName(QString::fromUtf8("totalprogressBar"));
    totalprogressBar->setGeometry(QRect(316, 475, 274, 2));
    totalprogressBar->setStyleSheet(QString::fromUtf8(progressBarSheet));
    totalprogressBar->setValue(0);
    totalprogressBar->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // With the text hidden, the alignment set above has no visible effect.
    totalprogressBar->setTextVisible(false);
    totalprogressBar->setOrientation(Qt::Horizontal);
    totalprogressBar->setInvertedAppearance(false);

    const QPalette labelPalette = percentageLabelPalette();

    progressLabel = new QLabel(centralwidget);
    progressLabel->setObjectName(QString::fromUtf8("progressLabel"));
    // Level with the total bar: the label covers 471 to 480 and the bar sits at 475. It starts at
    // 611, 21 pixels after the bar's end at 590.
    progressLabel->setGeometry(QRect(611, 471, 26, 9));
    progressLabel->setPalette(labelPalette);
    progressLabel->setFont(familyFont("Bahnschrift Light"));
    progressLabel->setStyleSheet(QString::fromUtf8(whiteText));
    progressLabel->setAlignment(Qt::AlignCenter);

    progressFileLabel = new QLabel(centralwidget);
    progressFileLabel->setObjectName(QString::fromUtf8("progressFileLabel"));
    // The same column as progressLabel but 25 pixels higher, beside the upper bar at 451.
    progressFileLabel->setGeometry(QRect(611, 446, 26, 9));
    progressFileLabel->setPalette(labelPalette);
    progressFileLabel->setFont(familyFont("Bahnschrift Light"));
    progressFileLabel->setStyleSheet(QString::fromUtf8(whiteText));
    progressFileLabel->setAlignment(Qt::AlignCenter);

    // The window takes ownership and its layout sizes the widget from here on.
    window->setCentralWidget(centralwidget);

    // Sets the stacking order, the last one raised being on top. The rectangles above do not
    // overlap, so the order shows only if one is moved or enlarged.
    progressBar->raise();
    lblminimized->raise();
    lblexit->raise();
    nameLabel->raise();
    startGame->raise();
    startConfig->raise();
    totalprogressBar->raise();
    progressLabel->raise();
    speedLabel->raise();
    progressFileLabel->raise();

    menubar = new QMenuBar(window);
    menubar->setObjectName(QString::fromUtf8("menubar"));
    menubar->setGeometry(QRect(0, 0, 941, 21));
    window->setMenuBar(menubar);

    retranslateForm(window);

    // Connects slots such as on_startGame_clicked() to the child named startGame. It has to run
    // after the widgets exist and have their names; connecting the same slot by hand as well would
    // run it twice for each click.
    QMetaObject::connectSlotsByName(window);
}

// The captions are empty because the buttons' images carry them. A call during a run would also
// wipe the status texts and put the form's title back over the one MainWindow sets.
void MainWindowForm::retranslateForm(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow", nullptr));
    lblminimized->setText(QString());
    lblexit->setText(QString());
    nameLabel->setText(QString());
    speedLabel->setText(QString());
    startGame->setText(QString());
    startConfig->setText(QString());
    progressLabel->setText(QString());
    progressFileLabel->setText(QString());
}

// Leaves the start button alone; its look is changed by the two show methods below.
void MainWindowForm::resetRunDisplay()
{
    for (QLabel *label : {nameLabel, speedLabel, progressLabel, progressFileLabel})
        label->clear();
    // clear() empties only a label's text, so the tooltip needs its own reset.
    nameLabel->setToolTip(QString());
    for (QProgressBar *bar : {progressBar, totalprogressBar}) {
        // A run may have changed the maximum. If 2500 were left over, a value of 50 would fill 2 %
        // of the bar instead of half.
        bar->setRange(0, 100);
        bar->setValue(0);
    }
}

// The names are set before the branch, so both looks replace those left by RETRY.
void MainWindowForm::showStartButton(bool enabled)
{
    nameStartButton(QStringLiteral("Start the game"),
                    QStringLiteral("Starts Corvan2 once the game files are up to date."));
    if (!enabled) {
        startGame->setEnabled(false);
        // With no selector the image holds under the mouse too, so a disabled button does not
        // light up.
        startGame->setStyleSheet(
            QStringLiteral("border-image:url(:/noprefix/btn_start_1_ds.png);"));
        return;
    }
    startGame->setStyleSheet(QStringLiteral(
        "QPushButton#startGame{border-image:url(:/noprefix/btn_start_1_up.png);}"
        "QPushButton#startGame:hover{border-image:url(:/noprefix/btn_start_1_on.png);}"));
    // Comes after the new skin. Going from disabled to enabled makes KeyboardControl move the
    // focus here; on a button already enabled, nothing happens and the focus stays where it is.
    startGame->setEnabled(true);
}

// Changes only the look and the names. The click still arrives through the same signal, and
// MainWindow's retryOnStart tells the two meanings apart.
void MainWindowForm::showRetryButton()
{
    startGame->setStyleSheet(QStringLiteral(
        "QPushButton#startGame{border-image:url(:/noprefix/btn_retry_up.png);}"
        "QPushButton#startGame:hover{border-image:url(:/noprefix/btn_retry_on.png);}"));
    nameStartButton(QStringLiteral("Try again"),
                    QStringLiteral("Runs the check of the game files again from the start."));
    startGame->setEnabled(true);
}

// A screen reader's name goes with each look: the caption is only an image.
void MainWindowForm::nameStartButton(const QString &name, const QString &description)
{
    startGame->setAccessibleName(name);
    startGame->setAccessibleDescription(description);
}
