#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "verify/chunkindex.h"
#include "verify/sha256stream.h"

class ReplacementFile;

/// The new file as it is assembled in its temporary file from the chunks of
/// its index: which chunks are in place, each checked against its digest as
/// it is written, and the whole-file digest taken in order as far as the
/// chunks came in order. No thread of its own: the caller runs the long calls
/// (checkKept, placeFound, hashTheRest) on one thread at a time.
class DeltaPart
{
public:
    static constexpr std::size_t noChunk = ~std::size_t{0};

    // note: the resume note that marks a part as this file's.
    DeltaPart(ReplacementFile *target, const ChunkIndex &index, std::string note);

    // Whole chunks from the start of a part with our note that match the
    // index are good; the first that does not ends them. Returns their bytes.
    std::uint64_t checkKept(const std::atomic<bool> &stop);
    // Cuts the part back to the good chunks and marks it as ours, before
    // anything is written into it.
    bool prepare(std::uint64_t kept);
    // A chunk of the old file and the bytes just hashed to find it: each
    // chunk of the index with that digest is written from them. Returns the
    // chunk of the index likely to come next, or noChunk.
    std::size_t placeFound(const Chunk &chunk, const char *bytes);
    // For the plan: per chunk of the index, where placeFound first met it in
    // the old file, or DeltaPlan::fetched. Sized by the index, however many
    // chunks the old file is cut into.
    const std::vector<std::uint64_t> &oldOffsets() const { return foundAt; }
    // A fetched chunk: false when it does not match its digest.
    bool matches(std::size_t chunkIndex, const char *data) const;
    bool place(std::size_t chunkIndex, const char *data);
    // Reads back what the in-order digest has not taken yet.
    bool hashTheRest(const std::atomic<bool> &stop);
    bool wholeMatches(const std::string &digest) const;
    // For the next try: the chunks in place from the start on stay, what lies
    // after the first gap goes.
    void keepAssembledStart();

    bool isPlaced(std::size_t chunkIndex) const { return inPlace[chunkIndex] != 0; }
    bool hashedInOrder() const { return hashed == index.chunks.size(); }
    std::uint64_t placedBytes() const { return placed; }
    std::size_t keptChunks() const { return kept; }
    bool failed() const { return !failure.empty(); }
    const std::string &error() const { return failure; }

private:
    ReplacementFile *target;
    const ChunkIndex &index;
    std::string note;
    // The chunks of the index sorted by digest, those with the same digest
    // (a pack may repeat itself) in file order: 16 bytes a chunk, where a
    // hash table took about 80, so that the largest index accepted stays
    // small.
    struct ByDigest
    {
        std::uint64_t prefix = 0; // the digest's first bytes, compared first
        std::size_t chunk = 0;
    };
    bool digestBefore(const ByDigest &entry, std::uint64_t prefix, const ChunkDigest &digest) const;
    std::vector<ByDigest> byDigest;
    std::vector<std::uint64_t> foundAt;

    std::atomic<bool> changed{false};
    std::vector<char> inPlace; // per chunk of the index: in the part, checked
    std::size_t kept = 0;      // good chunks the part already held
    std::size_t hashed = 0;    // chunks from the start in wholeHash
    Sha256Stream wholeHash;
    std::uint64_t placed = 0;
    std::string failure;
};
