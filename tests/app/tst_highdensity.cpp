// The window on a screen twice as dense (QT_SCALE_FACTOR=2, set by CTest):
// the same logical geometry, drawn from the @2x skin pixel for pixel. The
// application is prepared as the patcher's main() prepares it.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QtTest>

#include "app/highdensity.h"
#include "app/mainwindow.h"
#include "tests/support/testregistry.h"
namespace {

const QString resourceDir = QStringLiteral(":/noprefix/");

struct Match
{
    qint64 compared = 0;
    qint64 equal = 0; // every channel within 2
};

// Compares the grab's pixels in physical rect (at its origin) with image's,
// where the image is opaque.
Match compare(const QImage &grab, const QRect &rect, const QImage &image)
{
    Match match;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb want = image.pixel(x, y);
            if (qAlpha(want) < 255)
                continue;
            const QRgb got = grab.pixel(rect.x() + x, rect.y() + y);
            match.compared += 1;
            if (qAbs(qRed(got) - qRed(want)) <= 2 && qAbs(qGreen(got) - qGreen(want)) <= 2 &&
                qAbs(qBlue(got) - qBlue(want)) <= 2)
                match.equal += 1;
        }
    }
    return match;
}

QImage load(const QString &name)
{
    return QImage(resourceDir + name).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class tst_highdensity : public QObject
{
    Q_OBJECT

public:
    // Before the application exists, as the patcher's main() does it.
    static void initMain() { HighDensity::prepareApplication(); }

private slots:
    void init();
    void cleanup();

    void scaleFactorsAreRounded();
    void logicalGeometryUnchanged();
    void backgroundIsTheDoubleImage();
    void skinImagesAreTheDoubleOnes_data();
    void skinImagesAreTheDoubleOnes();

private:
    QImage grab() const { return window->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

    MainWindow *window = nullptr;
};

void tst_highdensity::init()
{
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->devicePixelRatioF(), 2.0);
}

void tst_highdensity::cleanup()
{
    delete window;
    window = nullptr;
}

void tst_highdensity::scaleFactorsAreRounded()
{
    // Qt 6 would pass 1.5 through; the skin lines up at whole factors only.
    QCOMPARE(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
             Qt::HighDpiScaleFactorRoundingPolicy::Round);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
#endif
}

void tst_highdensity::logicalGeometryUnchanged()
{
    QCOMPARE(window->size(), QSize(941, 508));
    QCOMPARE(window->findChild<QWidget *>(QStringLiteral("startGame"))->geometry(),
             QRect(753, 439, 125, 35));
    QCOMPARE(window->findChild<QWidget *>(QStringLiteral("lblexit"))->geometry(),
             QRect(895, 5, 17, 17));
    const QPixmap shot = window->grab();
    QCOMPARE(shot.devicePixelRatio(), 2.0);
    QCOMPARE(shot.size(), QSize(1882, 1016));
    const QBrush brush = window->palette().brush(QPalette::Active, QPalette::Window);
    QCOMPARE(brush.texture().devicePixelRatio(), 2.0);
    QCOMPARE(brush.texture().size(), QSize(1882, 1016));
}

void tst_highdensity::backgroundIsTheDoubleImage()
{
    const QImage shot = grab();
    const QImage twice = load(QStringLiteral("bkng@2x.png"));
    QCOMPARE(twice.size(), QSize(1882, 1016));
    // The scene above the control strip: nothing but the background there
    // apart from the title-bar labels, which the rows below cover.
    const QRect scene(0, 60, 1882, 780);
    const Match match = compare(shot, scene, twice.copy(scene));
    QVERIFY2(match.equal == match.compared,
             qPrintable(QStringLiteral("%1 of %2 pixels differ from bkng@2x.png")
                            .arg(match.compared - match.equal)
                            .arg(match.compared)));
    // The 1x image enlarged, as a texture brush would draw it without its
    // twin, fails that check by far.
    const QImage enlarged =
        load(QStringLiteral("bkng.png"))
            .scaled(twice.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const Match blurred = compare(enlarged, scene, twice.copy(scene));
    QVERIFY2(blurred.compared - blurred.equal > blurred.compared / 100,
             qPrintable(QStringLiteral("only %1 of %2 pixels tell the two apart")
                            .arg(blurred.compared - blurred.equal)
                            .arg(blurred.compared)));
}

void tst_highdensity::skinImagesAreTheDoubleOnes_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("image");
    QTest::newRow("start, disabled") << "startGame"
                                     << "btn_start_1_ds@2x.png";
    QTest::newRow("config") << "startConfig"
                            << "config_button@2x.png";
    QTest::newRow("minimise") << "lblminimized"
                              << "minimize_button@2x.png";
    QTest::newRow("close") << "lblexit"
                           << "close_button@2x.png";
}

// Style sheets' border-image takes name@2x.png by itself at this ratio.
void tst_highdensity::skinImagesAreTheDoubleOnes()
{
    QFETCH(QString, widget);
    QFETCH(QString, image);
    const QWidget *target = window->findChild<QWidget *>(widget);
    QVERIFY(target);
    const QRect logical(target->mapTo(window, QPoint(0, 0)), target->size());
    const QRect physical(logical.topLeft() * 2, logical.size() * 2);
    const QImage twice = load(image);
    QCOMPARE(twice.size(), physical.size());
    const Match match = compare(grab(), physical, twice);
    QVERIFY(match.compared > 0);
    QVERIFY2(match.equal == match.compared,
             qPrintable(QStringLiteral("%1 of %2 opaque pixels differ")
                            .arg(match.compared - match.equal)
                            .arg(match.compared)));
}

PATCHER_TEST_CLASS(tst_highdensity)

#include "tst_highdensity.moc"
