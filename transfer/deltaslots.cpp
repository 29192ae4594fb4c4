/*
 * Counts slots in use and lines up refused callers; release() passes a freed slot to one of them
 * by running its callback before returning.
 */
#include "transfer/deltaslots.h"

#include <algorithm>
#include <utility>

// A count of 0 becomes 1, or nobody could be admitted.
DeltaSlots::DeltaSlots(int count)
    : capacity(std::max(1, count))
{}

bool DeltaSlots::take(const void *holder, std::size_t order, std::function<void()> admitted)
{
    if (taken < capacity) {
        ++taken;
        return true;
    }
    line.push_back({holder, order, std::move(admitted)});
    return false;
}

void DeltaSlots::release(const void *holder)
{
    const auto queued = std::find_if(line.begin(), line.end(),
                                     [holder](const Waiter &w) { return w.holder == holder; });
    if (queued != line.end()) {
        // Waiting took no slot, so the count stays.
        line.erase(queued);
        return;
    }
    if (taken > 0)
        --taken;
    if (line.empty() || taken >= capacity)
        return;
    // Among equal orders, the one that queued first wins.
    const auto first =
        std::min_element(line.begin(), line.end(),
                         [](const Waiter &a, const Waiter &b) { return a.order < b.order; });
    // Moved out first, as erasing destroys the waiter that holds it.
    std::function<void()> admitted = std::move(first->admitted);
    line.erase(first);
    ++taken;
    // May take or release slots itself: the line is consistent by now.
    admitted();
}

void DeltaSlots::clear()
{
    line.clear();
    taken = 0;
}
