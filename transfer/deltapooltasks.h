#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

class QObject;
class QThreadPool;

/// The pool tasks of one DeltaTransfer: the scan, run once, and the hasher,
/// at most one task at a time, woken from any thread (a wake while it runs
/// makes it run once more). stop() asks both to end and waits for them, so
/// that their owner may go; what a task still does after that touches only
/// state it shares with this object.
class DeltaPoolTasks
{
public:
    // pool null: Qt's global pool. hashOnce: the hasher's work, run on the
    // pool after a wake.
    DeltaPoolTasks(QThreadPool *pool, std::function<void()> hashOnce);

    // Set by stop(): the tasks' work ends early when it sees it.
    const std::atomic<bool> &stopping() const { return hasher->stop; }

    // Runs scan as a pool task, then then() on receiver's thread, unless
    // receiver has gone by then.
    void runScan(std::function<void()> scan, QObject *receiver, std::function<void()> then);
    // Returns once the scan has handed back; at once when it did or never ran.
    void waitForScan();
    // From any thread; nothing once stopping.
    void wakeHasher();
    void stop();

private:
    // Shared with the hasher's task, which may end after this object.
    struct HasherState
    {
        std::function<void()> hashOnce;
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::condition_variable idle;
        bool running = false;
        bool again = false;
    };

    QThreadPool *pool = nullptr;
    // Ready once the scan has handed back.
    std::future<void> scanHandedBack;
    std::shared_ptr<HasherState> hasher = std::make_shared<HasherState>();
};
