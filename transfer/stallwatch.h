#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

#include "transfer/transferlimits.h"

/// Watches one try for silence and for a trickle: no sign of life for the
/// stall time-out, or fewer body bytes than the rate floor over a window,
/// each said once through stalled() with the failure text. Time runs from
/// start() to stop().
class StallWatch : public QObject
{
    Q_OBJECT

public:
    // answerHeaderSeen: whether the answer's header block has ended, which
    // tells the two kinds of silence apart.
    StallWatch(const TransferLimits &limits, std::function<bool()> answerHeaderSeen,
               QObject *parent = nullptr);

    void start();
    void stop();
    // Any sign of life: bytes, a header, a TLS handshake.
    void noteActivity();
    // The body bytes of this try so far.
    void noteBody(qint64 tryReceived);

signals:
    void stalled(const QString &reason);

private:
    void check();
    void fire(const QString &reason);
    QString silenceText() const;

    TransferLimits limits;
    std::function<bool()> answerHeaderSeen;
    QTimer timer;
    QElapsedTimer sinceActivity;
    QElapsedTimer sinceRateWindow;
    qint64 received = 0;
    qint64 rateWindowReceived = 0;
};
