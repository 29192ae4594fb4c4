#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "verify/sha256stream.h"

/// How a file is cut into chunks. Stored in every chunk index, so that the
/// player cuts its old file exactly as the index was made.
struct ChunkParameters
{
    std::uint64_t minSize = 16 * 1024;
    std::uint64_t averageSize = 64 * 1024; // a power of two
    std::uint64_t maxSize = 256 * 1024;

    // Sane bounds: at least a gear window per chunk, at most 64 MiB, so that
    // an index from the server cannot make us hold huge chunks.
    bool isValid() const;
    bool operator==(const ChunkParameters &other) const
    {
        return minSize == other.minSize && averageSize == other.averageSize &&
               maxSize == other.maxSize;
    }
    bool operator!=(const ChunkParameters &other) const { return !(*this == other); }
};

using ChunkDigest = std::array<unsigned char, 32>;

// For tables keyed by chunk digest: a SHA-256 is already spread evenly, so
// its first bytes make the hash.
struct ChunkDigestHash
{
    std::size_t operator()(const ChunkDigest &digest) const
    {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

/// One chunk of a stream: where it starts, how long it is, its SHA-256.
struct Chunk
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    ChunkDigest digest{};
};

/// Content-defined chunking with a rolling gear hash: a cut falls where the
/// last 64 bytes say so, never at a fixed distance, so bytes inserted or
/// removed move only the cuts next to them. Bytes arrive in pieces of any
/// size (one streaming pass); each chunk is handed out, with its SHA-256,
/// as soon as it ends. Normalised cutting (a stricter test before the
/// average size, a looser one after it) keeps most chunks near the average.
class Chunker
{
public:
    using Sink = std::function<void(const Chunk &)>;

    Chunker(const ChunkParameters &parameters, Sink sink);

    void add(const char *data, std::size_t size);
    // Ends the last chunk (if any bytes are left over).
    void finish();

    std::uint64_t bytesSeen() const { return offset; }

    // The length of the chunk that starts at data, cut as add() cuts it:
    // size must reach maxSize unless no bytes follow data + size.
    static std::size_t cutLength(const ChunkParameters &parameters, const char *data,
                                 std::size_t size);

    // The table of the gear hash: fixed, ours, generated from a constant seed.
    // Changing it changes every cut: indexes carry a version for that.
    static const std::array<std::uint64_t, 256> &gearTable();

private:
    void endChunk();

    ChunkParameters parameters;
    Sink sink;
    std::uint64_t strictMask = 0;
    std::uint64_t looseMask = 0;
    std::uint64_t hash = 0;
    std::uint64_t chunkStart = 0;
    std::uint64_t offset = 0;
    Sha256Stream chunkHash; // of the chunk so far
};
