#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "verify/chunkindex.h"
#include "verify/deltaplan.h"

/// Which ranges of a new file a DeltaTransfer asks the server for, and when.
/// Each chunk is asked for once, in runs of chunks that wait here for a free
/// request. While the old file is scanned, the chunks the scan passed without
/// finding them are likely missing: their ranges are asked for early, grouped
/// as the plan will group them, so that most arrive before the scan ends.
/// scanStarts() and scanReached() belong to the scan's thread, the rest to
/// the owner's.
class DeltaRangeQueue
{
public:
    explicit DeltaRangeQueue(const ChunkIndex &index);

    // Before the first scanReached(): where the scan starts in the new file.
    void scanStarts(std::size_t frontier);
    // After each chunk of the old file, with the scan's place in the new
    // file: true when askEarly() should run now.
    bool scanReached(std::size_t frontier);

    // The plan's ranges, less the first keptChunks chunks, which a kept part
    // holds.
    std::vector<FetchRange> afterKept(const DeltaPlan &plan, std::size_t keptChunks) const;
    // found and frontier: DeltaPart::oldOffsetsSoFar(). Asks for the ranges
    // of what the scan has passed; false when the scan has passed every
    // chunk, so that its end decides.
    bool askEarly(std::vector<std::uint64_t> found, std::size_t frontier, std::size_t keptChunks);
    // Queues the chunks of range not asked for yet, as runs of chunks.
    void ask(const FetchRange &range);

    bool empty() const { return waiting.empty(); }
    FetchRange takeNext();

private:
    const ChunkIndex &index;

    // The scan's.
    std::uint64_t askAt = 0; // the scan's place in the new file that closes a range
    std::size_t frontierSeen = 0;

    // The owner's.
    std::vector<char> asked;      // per chunk of the index: in a range asked for
    std::uint64_t askedEarly = 0; // bytes asked for while the scan ran
    std::deque<FetchRange> waiting;
};
