// Every sentence the window shows in its activity line fits that line at the
// skin's font: a cut sentence ("...no patch list signatu") tells the player
// nothing. Run at 1x and, as a second test, on a screen twice as dense.
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QtTest>

#include "app/mainwindowform.h"
#include "app/platformfonts.h"
#include "tests/support/testregistry.h"
#include "workflow/listfilecleanup.h"
#include "workflow/listphase.h"

class tst_sentencesfit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void activityLineSentences_data();
    void activityLineSentences();

private:
    QMainWindow *window = nullptr;
    MainWindowForm form;
};

void tst_sentencesfit::initTestCase()
{
    PlatformFonts::useStandIns(); // as main() does
    window = new QMainWindow;
    form.setupForm(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The second run is on a screen twice as dense, or it measures nothing new.
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    QCOMPARE(window->devicePixelRatioF(), scale.isEmpty() ? 1.0 : scale.toDouble());
}

void tst_sentencesfit::cleanupTestCase()
{
    delete window;
}

void tst_sentencesfit::activityLineSentences_data()
{
    using Ending = TransferResult::Ending;
    QTest::addColumn<QString>("sentence");
    QStringList sentences;
    // Every list's every failure, as the list phase words it.
    for (const char *list : {"patchlist.txt", "folders.txt", "patchlist.sig"}) {
        for (Ending ending :
             {Ending::Unreachable, Ending::Refused, Ending::Redirected, Ending::Damaged,
              Ending::LocalFile, Ending::CannotOpen, Ending::InUse})
            sentences << ListPhase::sentenceFor(ending, QString::fromLatin1(list));
    }
    // A list file that cannot be removed, with a real error number.
    QDir().mkdir(QStringLiteral("patchlist.txt"));
    ListFileCleanup cleanup;
    if (!cleanup.removeAll())
        sentences << cleanup.shortErrorString();
    QDir().rmdir(QStringLiteral("patchlist.txt"));
    // A refused signed set (SignedListCheck::playerSentence).
    sentences << QStringLiteral("The patch list is not signed.")
              << QStringLiteral("The patch list signature is broken.")
              << QStringLiteral("Lists signed by an unknown key.")
              << QStringLiteral("The patch list signature is invalid.")
              << QStringLiteral("The patch lists have expired.")
              << QStringLiteral("Server version is older than yours.")
              << QStringLiteral("Cannot record the installed version.");
    // The window's own.
    sentences << QStringLiteral("Another patcher is running here.")
              << QStringLiteral("Cannot write to the game folder.")
              << QStringLiteral("Cannot reach the patch server.")
              << QStringLiteral("Close the game before patching.")
              << QStringLiteral("Updating the patcher\u2026") << QStringLiteral("Preparing...")
              << QStringLiteral("Finished!") << QStringLiteral("Finished");
    sentences.removeDuplicates();
    for (const QString &sentence : sentences) {
        QVERIFY(!sentence.isEmpty());
        QTest::newRow(sentence.toUtf8().constData()) << sentence;
    }
}

// Measured as the label draws it: in logical pixels, and with the font at the
// screen's density against the label's width in device pixels, where hinting
// may round each glyph up.
void tst_sentencesfit::activityLineSentences()
{
    QFETCH(QString, sentence);
    QLabel *label = form.nameLabel;
    label->setText(sentence);
    const int room = label->contentsRect().width();
    const int logical = label->fontMetrics().horizontalAdvance(sentence);
    QVERIFY2(logical <= room, qPrintable(QStringLiteral("%1 px for %2 px").arg(logical).arg(room)));

    const qreal ratio = label->devicePixelRatioF();
    QFont dense = label->font();
    dense.setPointSizeF(dense.pointSizeF() * ratio);
    const int device = QFontMetrics(dense, label).horizontalAdvance(sentence);
    QVERIFY2(device <= qRound(room * ratio), qPrintable(QStringLiteral("%1 device px for %2 at %3x")
                                                            .arg(device)
                                                            .arg(qRound(room * ratio))
                                                            .arg(ratio)));
}

PATCHER_TEST_CLASS(tst_sentencesfit)
#include "tst_sentencesfit.moc"
