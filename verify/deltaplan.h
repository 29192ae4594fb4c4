#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "verify/chunkindex.h"

/// Bytes of the new file fetched in one request: whole chunks of the index,
/// from firstChunk on, chunkCount of them.
struct FetchRange
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::size_t firstChunk = 0;
    std::size_t chunkCount = 0;
};

/// How to build a new file from an old one and the new file's chunk index:
/// each chunk is either copied from the old file or fetched in a range.
struct DeltaPlan
{
    static constexpr std::uint64_t fetched = ~std::uint64_t{0};

    // Per chunk of the index: where it starts in the old file, or fetched.
    std::vector<std::uint64_t> copyFrom;
    std::vector<FetchRange> ranges; // in file order
    std::uint64_t copiedBytes = 0;
    std::uint64_t fetchedBytes = 0;
    // False when fetching would cost more than half the file: then a whole
    // download is simpler and hardly slower.
    bool worthIt = false;
};

struct DeltaLimits
{
    // Chunks to copy between two fetched ones, fewer bytes than this, are
    // fetched with them: a request costs more than a few KiB.
    std::uint64_t mergeGap = 64 * 1024;
    // One range at most: bounds what a broken request costs and what one
    // answer holds in memory.
    std::uint64_t maxRange = 16 * 1024 * 1024;
};

// oldChunks: the old file cut with index.parameters. A chunk of the index
// found anywhere among them (by digest and length) is copied.
DeltaPlan planDelta(const ChunkIndex &index, const std::vector<Chunk> &oldChunks,
                    const DeltaLimits &limits = {});

// As planDelta, from where each chunk of the index lies in the old file
// (DeltaPlan::fetched: nowhere), as a scan finds it without keeping the old
// file's chunks.
DeltaPlan planDeltaFrom(const ChunkIndex &index, std::vector<std::uint64_t> copyFrom,
                        const DeltaLimits &limits = {});
