/*
 * Plans how a new file is put together from copied and fetched chunks. planDelta() looks up each
 * new chunk among the old ones by digest, then planDeltaFrom() joins the chunks not found into
 * ranges and totals the bytes.
 */
#include "verify/deltaplan.h"

#include <unordered_map>
#include <utility>

DeltaPlan planDelta(const ChunkIndex &index, const std::vector<Chunk> &oldChunks,
                    const DeltaLimits &limits)
{
    std::unordered_map<ChunkDigest, const Chunk *, ChunkDigestHash> old;
    old.reserve(oldChunks.size());
    // emplace keeps the first of several equal chunks. The map points into oldChunks.
    for (const Chunk &chunk : oldChunks)
        old.emplace(chunk.digest, &chunk);

    std::vector<std::uint64_t> copyFrom(index.chunks.size(), DeltaPlan::fetched);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const Chunk &chunk = index.chunks[i];
        const auto found = old.find(chunk.digest);
        if (found != old.end() && found->second->length == chunk.length)
            copyFrom[i] = found->second->offset;
    }
    return planDeltaFrom(index, std::move(copyFrom), limits);
}

// copyFrom needs one entry per chunk of the index, in the same order.
DeltaPlan planDeltaFrom(const ChunkIndex &index, std::vector<std::uint64_t> copyFrom,
                        const DeltaLimits &limits)
{
    DeltaPlan plan;
    plan.copyFrom = std::move(copyFrom);

    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (plan.copyFrom[i] != DeltaPlan::fetched)
            continue;
        const Chunk &chunk = index.chunks[i];
        if (!plan.ranges.empty()) {
            FetchRange &last = plan.ranges.back();
            const std::uint64_t end = last.offset + last.length;
            const std::uint64_t merged = chunk.offset + chunk.length - last.offset;
            // Neighbouring fetched chunks have a gap of 0 and join too. Ranges of 100 and 30 KiB
            // around a 20 KiB copy become one of 150 KiB; a gap of exactly mergeGap stays a copy.
            if (chunk.offset - end < limits.mergeGap && merged <= limits.maxRange) {
                // The chunks in the gap come with the range instead of a copy.
                for (std::size_t k = last.firstChunk + last.chunkCount; k < i; ++k)
                    plan.copyFrom[k] = DeltaPlan::fetched;
                last.length = merged;
                last.chunkCount = i + 1 - last.firstChunk;
                continue;
            }
        }
        // A single chunk longer than maxRange still gets its own range.
        plan.ranges.push_back({chunk.offset, chunk.length, i, 1});
    }

    for (const FetchRange &range : plan.ranges)
        plan.fetchedBytes += range.length;
    plan.copiedBytes = index.fileSize - plan.fetchedBytes;
    plan.worthIt = plan.fetchedBytes <= index.fileSize / 2;
    return plan;
}
