#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

/// The start of a process that an update started: it waits for its
/// predecessor to end and for the installation lock, at most
/// maximumWaitMs, and then says ready() once. After the time is up it is
/// ready all the same, and the run meets whatever still holds the lock.
class UpdateHandover : public QObject
{
    Q_OBJECT

public:
    static constexpr int maximumWaitMs = 30000;

    // takeLock tries once to take the installation lock and keeps it.
    UpdateHandover(qint64 predecessor, std::function<bool()> takeLock, QObject *parent = nullptr);

    void start();

signals:
    void ready();

private:
    void check();

    qint64 predecessor = 0;
    std::function<bool()> takeLock;
    QTimer poll;
    QElapsedTimer waited;
};
