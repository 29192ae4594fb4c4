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
    const bool handedOver = !processIsRunning(predecessor) && takeLock();
    if (!handedOver && waited.elapsed() < maximumWaitMs)
        return;
    poll.stop();
    emit ready();
}
