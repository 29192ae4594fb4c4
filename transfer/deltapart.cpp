/*
 * Assembles a file chunk by chunk, in whatever order the chunks arrive, while a digest of the
 * whole is taken in file order. checkKept finds how much of an earlier part is still good and
 * prepare sets up the bookkeeping from that. placeFound and place then write chunks through
 * placeLocked, which marks them in inPlace; hashPlaced follows behind, reading back each unbroken
 * run of marked chunks. The mutex covers the target and the marks, and the first write or read
 * error stays in failure. keepAssembledStart trims the part to what a later try can continue.
 */
#include "transfer/deltapart.h"

#include <algorithm>
#include <memory>

#include "files/replacementfile.h"
#include "verify/deltaplan.h"

DeltaPart::DeltaPart(ReplacementFile *target, const ChunkIndex &index, std::string note)
    : target(target)
    , index(index)
    , note(std::move(note))
{
    const std::size_t count = index.chunks.size();
    foundAt.assign(count, DeltaPlan::fetched);
    byDigest.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        byDigest[i] = {ChunkDigestHash()(index.chunks[i].digest), i};
    // Sorts by prefix, then full digest, then chunk number. The last step puts repeats of a digest
    // side by side in file order, so the lower_bound in placeFound lands on the earliest.
    std::sort(byDigest.begin(), byDigest.end(), [this](const ByDigest &a, const ByDigest &b) {
        if (digestBefore(a, b.prefix, this->index.chunks[b.chunk].digest))
            return true;
        if (digestBefore(b, a.prefix, this->index.chunks[a.chunk].digest))
            return false;
        return a.chunk < b.chunk;
    });
}

bool DeltaPart::digestBefore(const ByDigest &entry, std::uint64_t prefix,
                             const ChunkDigest &digest) const
{
    // The chunk itself is looked up only when the prefixes tie, which spares most comparisons a
    // jump into the index.
    if (entry.prefix != prefix)
        return entry.prefix < prefix;
    return index.chunks[entry.chunk].digest < digest;
}

std::uint64_t DeltaPart::checkKept(const std::atomic<bool> &stop)
{
    // Another note means another file's bytes: nothing is kept, and prepare(0) then empties the
    // part.
    if (target->size() == 0 || target->resumeNote() != note)
        return 0;
    Sha256Stream running;
    Sha256Stream chunkHash;
    std::size_t chunk = 0;
    std::uint64_t inChunk = 0;
    bool good = true;
    target->readBack([&](const char *data, std::size_t size) {
        while (size > 0 && good && chunk < index.chunks.size()) {
            const Chunk &expected = index.chunks[chunk];
            // Blocks need not end where chunks do. With chunks of 100 and 50 bytes, a block of 120
            // finishes the first and leaves inChunk at 20 for the next block to continue.
            const std::size_t take =
                std::size_t(std::min<std::uint64_t>(expected.length - inChunk, size));
            chunkHash.add(data, take);
            running.add(data, take);
            data += take;
            size -= take;
            inChunk += take;
            if (inChunk == expected.length) {
                good = chunkHash.digestText() == Sha256Stream::hexText(expected.digest.data());
                if (good) {
                    ++chunk;
                    kept = chunk;
                    // Copied only at the end of a good chunk, so bytes of a bad or cut-off chunk,
                    // already in running, never reach the whole-file digest.
                    wholeHash = running;
                }
                chunkHash.reset();
                inChunk = 0;
            }
        }
        return good && !stop;
    });
    if (kept == 0)
        return 0;
    const Chunk &last = index.chunks[kept - 1];
    return last.offset + last.length;
}

bool DeltaPart::prepare(std::uint64_t keptBytes)
{
    changed = true;
    // The cut comes before the note, so our note never stands over bytes that were not checked
    // against this index. On failure inPlace stays unfilled.
    if ((std::uint64_t(target->size()) != keptBytes && !target->cutBack(std::int64_t(keptBytes))) ||
        !target->setResumeNote(note)) {
        failure = target->errorString();
        return false;
    }
    inPlace.assign(index.chunks.size(), 0);
    std::fill_n(inPlace.begin(), kept, char(1));
    // wholeHash already covers the kept chunks, so the hasher starts after them.
    hashed = kept;
    frontier = kept;
    placed = keptBytes;
    return true;
}

// These bytes were hashed to find the chunk, so each chunk of the index with
// that digest is checked as they are written. The one likely to come next is
// the one after it, as the new file mostly keeps the old order.
std::size_t DeltaPart::placeFound(const Chunk &chunk, const char *bytes)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (!failure.empty())
        return noChunk;
    const std::uint64_t prefix = ChunkDigestHash()(chunk.digest);
    const auto first = std::lower_bound(byDigest.begin(), byDigest.end(), prefix,
                                        [this, &chunk](const ByDigest &entry, std::uint64_t value) {
                                            return digestBefore(entry, value, chunk.digest);
                                        });
    if (first == byDigest.end() || index.chunks[first->chunk].digest != chunk.digest)
        return noChunk;
    // Only the first chunk with the digest moves the frontier: a repeat far
    // ahead says nothing of the chunks before it.
    bool movesFrontier = true;
    for (auto entry = first;
         entry != byDigest.end() && index.chunks[entry->chunk].digest == chunk.digest; ++entry) {
        const std::size_t i = entry->chunk;
        // An entry of another length is passed over without using up movesFrontier.
        if (index.chunks[i].length != chunk.length)
            continue;
        // The first place in the old file stays; later finds of the same chunk do not replace it.
        if (foundAt[i] == DeltaPlan::fetched)
            foundAt[i] = chunk.offset;
        // If a digest belongs to chunks 4 and 90, the frontier rises to 5 at most, though both
        // chunks are written.
        if (movesFrontier)
            frontier = std::max(frontier, i + 1);
        movesFrontier = false;
        // A chunk already in place still counts as found above; only the write is spared.
        if (i < kept || inPlace[i])
            continue;
        if (!placeLocked(i, bytes)) {
            failLocked();
            return noChunk;
        }
    }
    // After the last chunk this equals index.chunks.size(), so it must be checked before it is
    // used as a position.
    return first->chunk + 1;
}

std::vector<std::uint64_t> DeltaPart::oldOffsetsSoFar(std::size_t *scanFrontier) const
{
    // One lock for both, so that the offsets and the frontier describe the same moment.
    const std::lock_guard<std::mutex> hold(lock);
    *scanFrontier = frontier;
    return foundAt;
}

bool DeltaPart::matches(std::size_t chunkIndex, const char *data) const
{
    // Uses nothing but the index, so it needs no lock; data must hold the chunk's full length.
    const Chunk &chunk = index.chunks[chunkIndex];
    Sha256Stream hash;
    hash.add(data, std::size_t(chunk.length));
    return hash.digestText() == Sha256Stream::hexText(chunk.digest.data());
}

bool DeltaPart::place(std::size_t chunkIndex, const char *data)
{
    const std::lock_guard<std::mutex> hold(lock);
    // The digest is not checked here: matches() has to come first.
    if (placeLocked(chunkIndex, data))
        return true;
    failLocked();
    return false;
}

bool DeltaPart::placeLocked(std::size_t chunkIndex, const char *data)
{
    const Chunk &chunk = index.chunks[chunkIndex];
    if (!target->writeAt(std::int64_t(chunk.offset), data, std::size_t(chunk.length)))
        return false;
    // A chunk may be written twice, once fetched and once found; its bytes count in placed only
    // once.
    if (!inPlace[chunkIndex]) {
        inPlace[chunkIndex] = 1;
        placed += chunk.length;
    }
    return true;
}

void DeltaPart::failLocked()
{
    // The first error is kept, as later ones may only follow from it.
    if (failure.empty())
        failure = target->errorString();
}

// Reads back rather than hashing the bytes where they are placed: so the
// digest runs on a core of its own beside the scan, and takes the chunks in
// file order whatever order they came in. Blocks are read under the lock, as
// the target is one object; they are small, so a writer waits little.
bool DeltaPart::hashPlaced(const std::atomic<bool> &stop)
{
    constexpr std::uint64_t blockSize = 256 * 1024;
    std::unique_ptr<char[]> block;
    const std::size_t count = index.chunks.size();
    for (;;) {
        std::size_t from = hashed.load();
        std::size_t end = from;
        {
            const std::lock_guard<std::mutex> hold(lock);
            while (end < count && inPlace[end])
                ++end;
        }
        // True here means only that nothing more can be taken yet; hashedInOrder() tells whether
        // the end was reached.
        if (end == from)
            return true;
        if (!block)
            block.reset(new char[blockSize]);
        const std::uint64_t last = index.chunks[end - 1].offset + index.chunks[end - 1].length;
        std::uint64_t at = index.chunks[from].offset;
        while (at < last) {
            // A stop within a run leaves wholeHash ahead of hashed, so hashing cannot be resumed
            // on this object afterwards.
            if (stop.load())
                return true;
            // A run of 600 KiB is read as 256, 256 and 88 KiB, with the lock free between reads.
            const std::size_t size = std::size_t(std::min(blockSize, last - at));
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (!target->readAt(std::int64_t(at), block.get(), size)) {
                    failLocked();
                    return false;
                }
            }
            wholeHash.add(block.get(), size);
            at += size;
        }
        // Moved only after the whole run: with chunks 1 and 2 in place, 3 missing and hashed at 1,
        // it becomes 3, and the next pass returns.
        hashed = end;
    }
}

bool DeltaPart::wholeMatches(const std::string &digest) const
{
    // Reads wholeHash without the lock, so the hasher must have finished.
    return std::uint64_t(target->size()) == index.fileSize && wholeHash.digestText() == digest;
}

std::size_t DeltaPart::scanFrontier() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return frontier;
}

bool DeltaPart::isPlaced(std::size_t chunkIndex) const
{
    const std::lock_guard<std::mutex> hold(lock);
    return inPlace[chunkIndex] != 0;
}

std::uint64_t DeltaPart::placedBytes() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return placed;
}

bool DeltaPart::failed() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return !failure.empty();
}

std::string DeltaPart::error() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return failure;
}

void DeltaPart::keepAssembledStart()
{
    // Without a completed prepare() there are no marks to judge by, and the part is left as it is.
    // inPlace is read unlocked, so the scan and the hasher must have ended.
    if (!changed || inPlace.empty() || !target->isOpen())
        return;
    // With chunks of 100 bytes and 0, 1 and 3 in place, the gap is chunk 2: the part is cut to 200
    // bytes and chunk 3 is given up, since checkKept can only accept an unbroken start.
    const auto gap = std::find(inPlace.begin(), inPlace.end(), char(0));
    const std::uint64_t end = gap == inPlace.end()
                                  ? index.fileSize
                                  : index.chunks[std::size_t(gap - inPlace.begin())].offset;
    target->cutBack(std::int64_t(end));
}
