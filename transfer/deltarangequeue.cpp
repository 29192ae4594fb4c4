#include "transfer/deltarangequeue.h"

#include <algorithm>
#include <utility>

DeltaRangeQueue::DeltaRangeQueue(const ChunkIndex &index)
    : index(index)
    , asked(index.chunks.size(), 0)
{}

void DeltaRangeQueue::scanStarts(std::size_t frontier)
{
    frontierSeen = frontier;
}

// The scan skipped chunks of the new file: they are likely missing. Their
// range is asked for once the scan has gone far enough past it that the plan
// would not merge it with a later one.
bool DeltaRangeQueue::scanReached(std::size_t frontier)
{
    if (frontier > frontierSeen + 1)
        askAt = index.chunks[frontier - 1].offset + DeltaLimits().mergeGap;
    frontierSeen = std::max(frontierSeen, frontier);
    if (askAt == 0 || frontier >= index.chunks.size() || index.chunks[frontier].offset < askAt)
        return false;
    askAt = 0;
    return true;
}

// Ranges before the kept part are done; one that reaches into it starts
// after it.
std::vector<FetchRange> DeltaRangeQueue::afterKept(const DeltaPlan &plan,
                                                   std::size_t keptChunks) const
{
    std::vector<FetchRange> ranges;
    for (FetchRange range : plan.ranges) {
        const std::size_t end = range.firstChunk + range.chunkCount;
        if (end <= keptChunks)
            continue;
        if (range.firstChunk < keptChunks) {
            range.chunkCount = end - keptChunks;
            range.firstChunk = keptChunks;
            range.length -= index.chunks[keptChunks].offset - range.offset;
            range.offset = index.chunks[keptChunks].offset;
        }
        ranges.push_back(range);
    }
    return ranges;
}

// The plan as it would be if every chunk the scan has not passed yet were
// found: each range it makes of what the scan passed is final unless the
// scan still finds a skipped chunk further on (content moved towards the
// start of the file). That costs the bytes of the range, no more: the chunk
// is then copied all the same. To bound that, no more is asked for early
// than half of what the scan has passed, as the plan must fetch less than
// half of the file to be worth it.
bool DeltaRangeQueue::askEarly(std::vector<std::uint64_t> found, std::size_t frontier,
                               std::size_t keptChunks)
{
    if (frontier >= index.chunks.size())
        return false;
    std::fill(found.begin() + std::ptrdiff_t(frontier), found.end(), std::uint64_t{0});
    const std::vector<FetchRange> ranges =
        afterKept(planDeltaFrom(index, std::move(found)), keptChunks);
    const std::uint64_t passed = index.chunks[frontier].offset;
    const std::uint64_t mergeGap = DeltaLimits().mergeGap;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const FetchRange &range = ranges[r];
        // The last one may still take in a chunk the scan has not passed.
        if (r + 1 == ranges.size() && range.offset + range.length + mergeGap > passed)
            break;
        if (asked[range.firstChunk + range.chunkCount - 1])
            continue;
        if (2 * (askedEarly + range.length) > passed)
            break;
        askedEarly += range.length;
        ask(range);
    }
    return true;
}

void DeltaRangeQueue::ask(const FetchRange &range)
{
    const std::size_t end = range.firstChunk + range.chunkCount;
    for (std::size_t i = range.firstChunk; i < end;) {
        if (asked[i]) {
            ++i;
            continue;
        }
        FetchRange run;
        run.firstChunk = i;
        run.offset = index.chunks[i].offset;
        for (; i < end && !asked[i]; ++i) {
            asked[i] = 1;
            run.length += index.chunks[i].length;
            ++run.chunkCount;
        }
        waiting.push_back(run);
    }
}

FetchRange DeltaRangeQueue::takeNext()
{
    FetchRange next = waiting.front();
    waiting.pop_front();
    return next;
}
