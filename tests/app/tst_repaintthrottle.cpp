#include <QElapsedTimer>
#include <QLabel>
#include <QtTest>

#include "app/repaintthrottle.h"
#include "tests/support/testregistry.h"
// A burst of changes, each in an event loop pass of its own as the
// downloaders' reports arrive, is painted a bounded number of times, and
// the last state is painted in the end.
class tst_repaintthrottle : public QObject
{
    Q_OBJECT

private slots:
    void burstIsPaintedAtABoundedRate();
};

namespace {

class PaintCounter : public QObject
{
public:
    int paints = 0;
    QString lastPaintedText;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            lastPaintedText = static_cast<QLabel *>(watched)->text();
        }
        return false;
    }
};

} // namespace

void tst_repaintthrottle::burstIsPaintedAtABoundedRate()
{
    QWidget window;
    window.resize(200, 50);
    auto *central = new QWidget(&window);
    central->setGeometry(0, 0, 200, 50);
    auto *label = new QLabel(central);
    label->setGeometry(0, 0, 200, 20);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    RepaintThrottle throttle(central, 33);
    PaintCounter counter;
    label->installEventFilter(&counter);

    QElapsedTimer clock;
    clock.start();
    const int changes = 2000;
    for (int i = 1; i <= changes; ++i) {
        label->setText(QString::number(i));
        throttle.changed();
        QCoreApplication::processEvents();
    }
    const qint64 elapsed = clock.elapsed();
    const bool lastPainted =
        QTest::qWaitFor([&] { return counter.lastPaintedText == QString::number(changes); }, 1000);
    QVERIFY2(lastPainted, qPrintable(QStringLiteral("%1 paints, last \"%2\"")
                                         .arg(counter.paints)
                                         .arg(counter.lastPaintedText)));
    // One frame per interval, and one more at each end.
    QVERIFY2(counter.paints <= elapsed / 33 + 3,
             qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(elapsed)));
}

PATCHER_TEST_CLASS(tst_repaintthrottle)
#include "tst_repaintthrottle.moc"
