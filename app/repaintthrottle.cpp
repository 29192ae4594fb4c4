#include "app/repaintthrottle.h"

#include <QWidget>

RepaintThrottle::RepaintThrottle(QWidget *widget, int intervalMs)
    : QObject(widget)
    , widget(widget)
    , intervalMs(intervalMs)
{
    resumeTimer.setSingleShot(true);
    resumeTimer.callOnTimeout(this, &RepaintThrottle::resume);
}

void RepaintThrottle::changed()
{
    if (resumeTimer.isActive())
        return; // painting is held back already; the timer lets it through
    if (!sinceRepaint.isValid() || sinceRepaint.elapsed() >= intervalMs) {
        sinceRepaint.start(); // this change paints as usual
        return;
    }
    widget->setUpdatesEnabled(false);
    resumeTimer.start(int(intervalMs - sinceRepaint.elapsed()));
}

void RepaintThrottle::resume()
{
    // Enabling updates again repaints the whole widget once.
    widget->setUpdatesEnabled(true);
    sinceRepaint.start();
}
