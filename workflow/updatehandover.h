#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

/// The start of a process that an update started: it takes the
/// installation lock, which tells its predecessor that it runs, and waits
/// for the predecessor to end, at most maximumWaitMs, and then says ready()
/// once. After the time is up it is ready all the same, and the run meets
/// whatever still holds the lock.
class UpdateHandover : public QObject
{
    Q_OBJECT

public:
    static constexpr int maximumWaitMs = 30000;

    // takeLock tries once to take the installation lock and keeps it; it is
    // not called again once it succeeded.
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
    bool lockTaken = false;
};
