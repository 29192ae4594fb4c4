/*
 * Polls two clocks from one repeating timer: one restarted by any sign of life, one timing the
 * current rate window. noteBody() takes the try's running total, not an increment, and check()
 * sets it against the total at the window's start. Either limit ends in fire(), after which
 * nothing is checked until start() runs again.
 */
#include "transfer/stallwatch.h"

#include <QtGlobal>

StallWatch::StallWatch(const TransferLimits &limits, std::function<bool()> answerHeaderSeen,
                       QObject *parent)
    : QObject(parent)
    , limits(limits)
    , answerHeaderSeen(std::move(answerHeaderSeen))
{
    int shortest = limits.stallTimeoutMs;
    if (limits.rateWindowMs > 0)
        shortest = qMin(shortest, limits.rateWindowMs);
    // Limits of 30000 and 2000 ms give a check every 500 ms, so a stall is noticed about that much
    // late at worst.
    timer.setInterval(qBound(10, shortest / 4, 1000));
    timer.callOnTimeout(this, [this] { check(); });
}

void StallWatch::start()
{
    received = 0;
    rateWindowReceived = 0;
    sinceActivity.start();
    sinceRateWindow.start();
    timer.start();
}

void StallWatch::stop()
{
    timer.stop();
}

void StallWatch::noteActivity()
{
    sinceActivity.restart();
}

void StallWatch::noteBody(qint64 tryReceived)
{
    noteActivity();
    received = tryReceived;
}

void StallWatch::check()
{
    if (sinceActivity.elapsed() >= limits.stallTimeoutMs)
        return fire(silenceText());
    if (limits.rateWindowMs <= 0)
        return;
    const qint64 windowMs = sinceRateWindow.elapsed();
    if (windowMs < limits.rateWindowMs)
        return;
    const qint64 bytes = received - rateWindowReceived;
    // Judged over the time measured, as ticks come late: at 100 bytes/sec, 10500 ms need 1050
    // bytes.
    if (bytes * 1000 < limits.minimumRate * windowMs)
        return fire(QStringLiteral("The server sent %1 bytes in %2 s, less than %3 bytes/sec")
                        .arg(bytes)
                        .arg(windowMs / 1000.0)
                        .arg(limits.minimumRate));
    sinceRateWindow.restart();
    rateWindowReceived = received;
}

void StallWatch::fire(const QString &reason)
{
    // Stopped before the signal, so that a slot calling start() is not undone.
    timer.stop();
    emit stalled(reason);
}

QString StallWatch::silenceText() const
{
    const double seconds = limits.stallTimeoutMs / 1000.0;
    // Qt says nothing until the header block has ended: a server that is
    // silent and one whose header block never ends look alike here.
    if (!answerHeaderSeen())
        return QStringLiteral("The server sent no complete answer header within %1 s").arg(seconds);
    return QStringLiteral("The server sent nothing for %1 s").arg(seconds);
}
