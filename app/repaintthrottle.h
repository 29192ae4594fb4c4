#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

/// Lets a widget repaint at most once per interval while what it shows
/// changes faster: a burst of small files (hundreds a second) then costs a
/// few frames instead of one frame per file. The widgets' state changes at
/// once; only the painting waits, never longer than one interval.
class RepaintThrottle : public QObject
{
public:
    // widget: a child widget such as the central one; a top-level window
    // does not repaint when its own updates come back on.
    explicit RepaintThrottle(QWidget *widget, int intervalMs = 33);

    // Call after changing what the widget shows.
    void changed();

private:
    void resume();

    QWidget *widget = nullptr;
    int intervalMs = 33;
    QElapsedTimer sinceRepaint;
    QTimer resumeTimer;
};
