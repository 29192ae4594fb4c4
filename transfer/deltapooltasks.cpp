#include "transfer/deltapooltasks.h"

#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <utility>

DeltaPoolTasks::DeltaPoolTasks(QThreadPool *pool, std::function<void()> hashOnce)
    : pool(pool ? pool : QThreadPool::globalInstance())
{
    hasher->hashOnce = std::move(hashOnce);
}

void DeltaPoolTasks::runScan(std::function<void()> scan, QObject *receiver,
                             std::function<void()> then)
{
    std::promise<void> handedBack;
    scanHandedBack = handedBack.get_future();
    pool->start(QRunnable::create(
        [scan = std::move(scan), receiver, then = std::move(then),
         handedBack = std::make_shared<std::promise<void>>(std::move(handedBack))] {
            scan();
            // Queued first: once the promise is kept, the receiver may go, and
            // its posted events with it.
            QMetaObject::invokeMethod(receiver, then, Qt::QueuedConnection);
            handedBack->set_value();
        }));
}

void DeltaPoolTasks::waitForScan()
{
    if (scanHandedBack.valid())
        scanHandedBack.get();
}

void DeltaPoolTasks::wakeHasher()
{
    {
        const std::lock_guard<std::mutex> hold(hasher->lock);
        if (hasher->stop.load())
            return;
        if (hasher->running) {
            hasher->again = true;
            return;
        }
        hasher->running = true;
        hasher->again = false;
    }
    pool->start(QRunnable::create([state = hasher] {
        for (;;) {
            state->hashOnce();
            const std::lock_guard<std::mutex> hold(state->lock);
            if (state->again && !state->stop.load()) {
                state->again = false;
                continue;
            }
            // The owner may go once this is seen.
            state->running = false;
            state->idle.notify_all();
            return;
        }
    }));
}

// The tasks may be reading or writing the owner's file: they stop within a
// MiB.
void DeltaPoolTasks::stop()
{
    hasher->stop = true;
    waitForScan();
    // After the scan: it may have woken the hasher just before its end.
    std::unique_lock<std::mutex> hold(hasher->lock);
    hasher->idle.wait(hold, [this] { return !hasher->running; });
}
