/*
 * Writes a chunk index to bytes and reads it back, and works out the size bounds put on an index.
 * serialize() appends the fields in the order that parse() reads them at fixed positions, so the
 * two must change together with headerSize and recordSize. Chunk offsets are not written: parse()
 * rebuilds them as a running sum of the lengths. It fills a local index and hands it over only
 * once the checks have passed.
 */
#include "verify/chunkindex.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr char magic[8] = {'C', 'V', '2', 'C', 'H', 'U', 'N', 'K'};

void putU32(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putU64(std::string &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Goes from the last byte to the first: 01 02 gives 2, then 2 * 256 + 1 = 513. The cast to
// unsigned char keeps a byte of 0x80 or more from setting the higher bits by sign extension.
std::uint64_t getLittleEndian(const char *data, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

// Returns false so that a failed check can report and leave in one statement; error may be null.
bool refuse(std::string *error, const char *reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

std::string ChunkIndex::pathFor(std::string_view digestText)
{
    return std::string(folderName) + "/" + std::string(digestText) + suffix;
}

std::string ChunkIndex::serialize() const
{
    std::string out;
    // The exact final size: three chunks take 88 + 3 * 40 = 208 bytes.
    out.reserve(headerSize + recordSize * chunks.size());
    out.append(magic, sizeof magic);
    putU32(out, currentVersion);
    putU32(out, 0);
    putU64(out, parameters.minSize);
    putU64(out, parameters.averageSize);
    putU64(out, parameters.maxSize);
    putU64(out, fileSize);
    putU64(out, chunks.size());
    out.append(reinterpret_cast<const char *>(fileDigest.data()), fileDigest.size());
    for (const Chunk &chunk : chunks) {
        putU64(out, chunk.length);
        out.append(reinterpret_cast<const char *>(chunk.digest.data()), chunk.digest.size());
    }
    return out;
}

bool ChunkIndex::parse(std::string_view bytes, ChunkIndex *index, std::string *error)
{
    // Must come first: the fixed reads below reach up to byte 56 + 32 = 88.
    if (bytes.size() < headerSize)
        return refuse(error, "shorter than its header");
    const char *data = bytes.data();
    if (std::memcmp(data, magic, sizeof magic) != 0)
        return refuse(error, "not a chunk index");
    if (getLittleEndian(data + 8, 4) != currentVersion)
        return refuse(error, "a version this patcher does not know");
    if (getLittleEndian(data + 12, 4) != 0)
        return refuse(error, "flags this patcher does not know");

    ChunkIndex result;
    result.parameters.minSize = getLittleEndian(data + 16, 8);
    result.parameters.averageSize = getLittleEndian(data + 24, 8);
    result.parameters.maxSize = getLittleEndian(data + 32, 8);
    result.fileSize = getLittleEndian(data + 40, 8);
    const std::uint64_t count = getLittleEndian(data + 48, 8);
    std::memcpy(result.fileDigest.data(), data + 56, result.fileDigest.size());
    // The loop below relies on these bounds when it tests each chunk's length.
    if (!result.parameters.isValid())
        return refuse(error, "chunking parameters out of bounds");
    // The count must fit the bytes exactly; checked by division so that an
    // absurd count cannot overflow the product.
    const std::uint64_t recordBytes = bytes.size() - headerSize;
    if (recordBytes % recordSize != 0 || recordBytes / recordSize != count)
        return refuse(error, "the chunk count does not match the index's size");
    // An empty file has no chunks, and a file with bytes has at least one.
    if ((count == 0) != (result.fileSize == 0))
        return refuse(error, "the chunk count does not match the file size");

    // Only after the size check is count known to be no more than the input holds, so it may size
    // the vector.
    result.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const char *record = data + headerSize + i * recordSize;
        Chunk &chunk = result.chunks[static_cast<std::size_t>(i)];
        chunk.offset = offset;
        chunk.length = getLittleEndian(record, 8);
        std::memcpy(chunk.digest.data(), record + 8, chunk.digest.size());
        // Every chunk but the last is at least the minimum; none passes the
        // maximum. Both bounds keep the sum from overflowing.
        const bool last = i + 1 == count;
        if (chunk.length == 0 || chunk.length > result.parameters.maxSize ||
            (!last && chunk.length < result.parameters.minSize))
            return refuse(error, "a chunk length out of bounds");
        offset += chunk.length;
    }
    if (offset != result.fileSize)
        return refuse(error, "the chunk lengths do not add up to the file size");
    // Refused input leaves the caller's index as it was; a null index only checks the bytes.
    if (index)
        *index = std::move(result);
    return true;
}

// A 64 MiB file allows 1 MiB + 64 KiB; the fixed part leaves room for the header and records of
// small files.
std::int64_t ChunkIndex::sizeCap(std::int64_t fileSize)
{
    return fileSize / 64 + 64 * 1024;
}

std::int64_t ChunkIndex::largestClaim(std::int64_t oldSize)
{
    return 2 * oldSize + 64 * 1024 * 1024;
}

// Allows one record per 4096 claimed bytes, and one more for the remainder: a claim of 1 MiB gives
// 257 records, so 88 + 257 * 40 = 10368 bytes. However large the claim, the result stays at 16 MiB
// or less.
std::int64_t ChunkIndex::arrivalCap(std::int64_t claim)
{
    const std::int64_t records = claim / 4096 + 1;
    return std::min<std::int64_t>(std::int64_t(headerSize) + records * std::int64_t(recordSize),
                                  16 * 1024 * 1024);
}
