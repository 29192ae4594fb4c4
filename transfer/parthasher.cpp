/*
 * Reads a kept part through a Sha256Stream on a pool thread and queues the outcome to the
 * context's thread. The task shares ownership of the part and of Shared, so both last until it
 * ends.
 */
#include "transfer/parthasher.h"

#include <atomic>
#include <mutex>

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include "files/replacementfile.h"

struct PartHasher::Shared
{
    std::atomic<bool> stop{false};
    std::mutex lock;
    QObject *context = nullptr; // cleared when the hasher goes
    Done done;
};

PartHasher::PartHasher(QThreadPool *pool, std::shared_ptr<ReplacementFile> part, QObject *context,
                       Done done)
    : shared(std::make_shared<Shared>())
{
    shared->context = context;
    shared->done = std::move(done);
    pool->start([shared = shared, part = std::move(part)] {
        Sha256Stream partial;
        const bool read = part->readBack([&](const char *data, std::size_t size) {
            partial.add(data, size);
            return !shared->stop.load();
        });
        // Held until the call is queued, so the destructor cannot return, and the context's owner
        // cannot go on to delete it, in between.
        std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->stop.load() || !shared->context)
            return;
        // Queued to the context: dropped if it is gone by then.
        QMetaObject::invokeMethod(
            shared->context, [done = shared->done, partial, read] { done(partial, read); },
            Qt::QueuedConnection);
    });
}

PartHasher::~PartHasher()
{
    // Set before the lock is taken, so a task still reading ends early.
    stop();
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->context = nullptr;
}

void PartHasher::stop()
{
    shared->stop = true;
}
