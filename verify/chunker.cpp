#include "verify/chunker.h"

#include <algorithm>
#include <utility>

namespace {

// Bytes that decide a cut: the hash shifts left once a byte, so a byte's
// contribution leaves the 64-bit hash after 64 more.
constexpr std::uint64_t gearWindow = 64;

constexpr std::array<std::uint64_t, 256> makeGearTable()
{
    // SplitMix64 from a fixed seed: well mixed and the same on every build.
    std::array<std::uint64_t, 256> table{};
    std::uint64_t x = 0x436f7276616e3221ULL; // "Corvan2!"
    for (std::uint64_t &entry : table) {
        x += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        entry = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = makeGearTable();

int log2Of(std::uint64_t powerOfTwo)
{
    int bits = 0;
    while ((std::uint64_t{1} << bits) < powerOfTwo)
        ++bits;
    return bits;
}

// A mask of the hash's top bits: those depend on the whole window, the low
// bits only on the last few bytes.
std::uint64_t topBits(int count)
{
    if (count <= 0)
        return 0;
    if (count >= 64)
        return ~std::uint64_t{0};
    return ~std::uint64_t{0} << (64 - count);
}

} // namespace

bool ChunkParameters::isValid() const
{
    const bool powerOfTwo = averageSize != 0 && (averageSize & (averageSize - 1)) == 0;
    return powerOfTwo && minSize >= gearWindow && minSize < averageSize && averageSize < maxSize &&
           maxSize <= 64 * 1024 * 1024;
}

const std::array<std::uint64_t, 256> &Chunker::gearTable()
{
    return gear;
}

Chunker::Chunker(const ChunkParameters &parameters, Sink sink)
    : parameters(parameters)
    , sink(std::move(sink))
{
    const int bits = log2Of(parameters.averageSize);
    strictMask = topBits(bits + 1);
    looseMask = topBits(bits - 1);
}

void Chunker::add(const char *data, std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t pos = 0;   // next byte to look at
    std::size_t begun = 0; // first byte not yet hashed into the chunk digest
    while (pos < size) {
        const std::uint64_t length = offset - chunkStart; // of the chunk so far
        // The hash at a cut depends only on the window before it: start it
        // fresh a window before the minimum and skip the bytes before that.
        const std::uint64_t hashFrom = parameters.minSize - gearWindow;
        if (length < hashFrom) {
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(hashFrom - length, size - pos));
            pos += skip;
            offset += skip;
            if (length + skip == hashFrom)
                hash = 0;
            continue;
        }
        // Scan up to the next boundary where the test changes: the minimum,
        // the average or the maximum, or the end of the data.
        std::uint64_t limit;
        std::uint64_t mask;
        if (length < parameters.minSize) {
            limit = parameters.minSize;
            mask = 0; // hash only, no cut
        } else if (length < parameters.averageSize) {
            limit = parameters.averageSize;
            mask = strictMask;
        } else {
            limit = parameters.maxSize;
            mask = looseMask;
        }
        const std::size_t end =
            pos + static_cast<std::size_t>(std::min<std::uint64_t>(limit - length, size - pos));
        std::uint64_t h = hash;
        std::size_t i = pos;
        bool cut = false;
        if (mask == 0) {
            for (; i < end; ++i)
                h = (h << 1) + gear[bytes[i]];
        } else {
            for (; i < end; ++i) {
                h = (h << 1) + gear[bytes[i]];
                if ((h & mask) == 0) {
                    ++i;
                    cut = true;
                    break;
                }
            }
        }
        hash = h;
        offset += i - pos;
        pos = i;
        if (cut || offset - chunkStart == parameters.maxSize) {
            chunkHash.add(data + begun, pos - begun);
            begun = pos;
            endChunk();
        }
    }
    chunkHash.add(data + begun, size - begun);
}

std::size_t Chunker::cutLength(const ChunkParameters &parameters, const char *data,
                               std::size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    const int bits = log2Of(parameters.averageSize);
    const std::size_t hashFrom = std::size_t(parameters.minSize - gearWindow);
    std::uint64_t h = 0;
    std::size_t i = hashFrom;
    for (const std::size_t end = std::min<std::size_t>(std::size_t(parameters.minSize), size);
         i < end; ++i)
        h = (h << 1) + gear[bytes[i]];
    const struct
    {
        std::uint64_t limit;
        std::uint64_t mask;
    } stages[] = {{parameters.averageSize, topBits(bits + 1)},
                  {parameters.maxSize, topBits(bits - 1)}};
    for (const auto &stage : stages) {
        const std::size_t end = std::min<std::size_t>(std::size_t(stage.limit), size);
        for (; i < end; ++i) {
            h = (h << 1) + gear[bytes[i]];
            if ((h & stage.mask) == 0)
                return i + 1;
        }
    }
    return std::min<std::size_t>(std::size_t(parameters.maxSize), size);
}

void Chunker::finish()
{
    if (offset > chunkStart)
        endChunk();
}

void Chunker::endChunk()
{
    Chunk chunk;
    chunk.offset = chunkStart;
    chunk.length = offset - chunkStart;
    chunkHash.digestInto(chunk.digest.data());
    chunkHash.reset();
    chunkStart = offset;
    hash = 0;
    sink(chunk);
}
