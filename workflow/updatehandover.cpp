#include "workflow/updatehandover.h"

#include "workflow/processstate.h"

namespace {
// The predecessor only has to close its window: short polls keep the gap small.
constexpr int pollIntervalMs = 50;
} // namespace

UpdateHandover::UpdateHandover(qint64 predecessor, std::function<bool()> takeLock, QObject *parent)
    : QObject(parent)
    , predecessor(predecessor)
    , takeLock(std::move(takeLock))
{
    poll.setInterval(pollIntervalMs);
    connect(&poll, &QTimer::timeout, this, &UpdateHandover::check);
}

void UpdateHandover::start()
{
    waited.start();
    poll.start();
    QTimer::singleShot(0, this, &UpdateHandover::check);
}

void UpdateHandover::check()
{
    if (!poll.isActive())
        return;
    // The lock first: the predecessor gives it up for this process and waits
    // to see it taken, the sign that the new executable runs, before it
    // quits. A predecessor from before that sign keeps it until it ends.
    if (!lockTaken)
        lockTaken = takeLock();
    const bool handedOver = lockTaken && !processIsRunning(predecessor);
    if (!handedOver && waited.elapsed() < maximumWaitMs)
        return;
    poll.stop();
    emit ready();
}
