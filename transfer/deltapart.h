#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "verify/chunkindex.h"
#include "verify/sha256stream.h"

class ReplacementFile;

/// The new file as it is assembled in its temporary file from the chunks of
/// its index: which chunks are in place, each checked against its digest as
/// it is written, and the whole-file digest, taken in order by reading back
/// what is in place. No thread of its own. checkKept and prepare come first,
/// alone; after them three callers may meet: the scan of the old file
/// (placeFound), the placing of fetched chunks (place) and one hasher
/// (hashPlaced), each on a thread of its own, which this class keeps apart.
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
    // chunks the old file is cut into. Once the scan has ended.
    const std::vector<std::uint64_t> &oldOffsets() const { return foundAt; }
    // While the scan runs: where it has met the chunks before *frontier so
    // far, as oldOffsets(); *frontier is one past the furthest chunk of the
    // index it placed (repeats of a digest aside), the scan's place in the
    // new file.
    std::vector<std::uint64_t> oldOffsetsSoFar(std::size_t *frontier) const;
    std::size_t scanFrontier() const;
    // A fetched chunk: false when it does not match its digest.
    bool matches(std::size_t chunkIndex, const char *data) const;
    bool place(std::size_t chunkIndex, const char *data);
    // Takes into the whole-file digest, in order, what is in place after
    // what it has taken; returns at the first chunk not in place, or false
    // when the part could not be read.
    bool hashPlaced(const std::atomic<bool> &stop);
    bool wholeMatches(const std::string &digest) const;
    // For the next try: the chunks in place from the start on stay, what lies
    // after the first gap goes.
    void keepAssembledStart();

    bool isPlaced(std::size_t chunkIndex) const;
    bool hashedInOrder() const { return hashed.load() == index.chunks.size(); }
    std::uint64_t placedBytes() const;
    std::size_t keptChunks() const { return kept; }
    bool failed() const;
    std::string error() const;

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
    bool placeLocked(std::size_t chunkIndex, const char *data);
    void failLocked();
    std::vector<ByDigest> byDigest;
    std::vector<std::uint64_t> foundAt;

    // Guards the target and everything below but wholeHash, which only the
    // hasher touches.
    mutable std::mutex lock;
    std::atomic<bool> changed{false};
    std::vector<char> inPlace;          // per chunk of the index: in the part, checked
    std::size_t kept = 0;               // good chunks the part already held
    std::size_t frontier = 0;           // see oldOffsetsSoFar()
    std::atomic<std::size_t> hashed{0}; // chunks from the start in wholeHash
    Sha256Stream wholeHash;
    std::uint64_t placed = 0;
    std::string failure;
};
