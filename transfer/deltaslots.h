#pragma once

#include <cstddef>
#include <functional>
#include <vector>

/// How many files of one queue are built from their installed versions at
/// once. Each such build reads a whole file and holds up to three ranges in
/// memory: a bound keeps the queue's memory and disk traffic those of a few,
/// however many big files change together. A job that finds every slot taken
/// waits in line; the one earliest in the list goes first, as it is the one
/// the reports wait for.
class DeltaSlots
{
public:
    static constexpr int defaultCount = 2;

    explicit DeltaSlots(int count = defaultCount);

    // True: the slot is the caller's now. False: admitted runs once one is
    // free, unless the caller withdraws first; holder names the caller.
    bool take(const void *holder, std::size_t order, std::function<void()> admitted);
    // A slot taken or granted to holder is free again; a holder still in line
    // leaves it.
    void release(const void *holder);

    // Every slot free and nobody in line, nobody admitted: for a queue that
    // abandons all its jobs, so that none starts while the others stop.
    void clear();

    int busy() const { return taken; }
    int waiting() const { return int(line.size()); }

private:
    struct Waiter
    {
        const void *holder = nullptr;
        std::size_t order = 0;
        std::function<void()> admitted;
    };

    int capacity;
    int taken = 0;
    std::vector<Waiter> line;
};
