#include "transfer/deltapart.h"

#include <algorithm>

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
    if (entry.prefix != prefix)
        return entry.prefix < prefix;
    return index.chunks[entry.chunk].digest < digest;
}

std::uint64_t DeltaPart::checkKept(const std::atomic<bool> &stop)
{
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
    if ((std::uint64_t(target->size()) != keptBytes && !target->cutBack(std::int64_t(keptBytes))) ||
        !target->setResumeNote(note)) {
        failure = target->errorString();
        return false;
    }
    inPlace.assign(index.chunks.size(), 0);
    std::fill_n(inPlace.begin(), kept, char(1));
    hashed = kept;
    placed = keptBytes;
    return true;
}

// These bytes were hashed to find the chunk, so each chunk of the index with
// that digest is checked as they are written. The one likely to come next is
// the one after it, as the new file mostly keeps the old order.
std::size_t DeltaPart::placeFound(const Chunk &chunk, const char *bytes)
{
    if (failed())
        return noChunk;
    const std::uint64_t prefix = ChunkDigestHash()(chunk.digest);
    const auto first = std::lower_bound(byDigest.begin(), byDigest.end(), prefix,
                                        [this, &chunk](const ByDigest &entry, std::uint64_t value) {
                                            return digestBefore(entry, value, chunk.digest);
                                        });
    if (first == byDigest.end() || index.chunks[first->chunk].digest != chunk.digest)
        return noChunk;
    for (auto entry = first;
         entry != byDigest.end() && index.chunks[entry->chunk].digest == chunk.digest; ++entry) {
        const std::size_t i = entry->chunk;
        if (index.chunks[i].length != chunk.length)
            continue;
        if (foundAt[i] == DeltaPlan::fetched)
            foundAt[i] = chunk.offset;
        if (i < kept || inPlace[i])
            continue;
        if (!place(i, bytes)) {
            failure = target->errorString();
            return noChunk;
        }
    }
    return first->chunk + 1;
}

bool DeltaPart::matches(std::size_t chunkIndex, const char *data) const
{
    const Chunk &chunk = index.chunks[chunkIndex];
    Sha256Stream hash;
    hash.add(data, std::size_t(chunk.length));
    return hash.digestText() == Sha256Stream::hexText(chunk.digest.data());
}

// The whole-file digest takes the chunk if it is the next in order.
bool DeltaPart::place(std::size_t chunkIndex, const char *data)
{
    const Chunk &chunk = index.chunks[chunkIndex];
    if (!target->writeAt(std::int64_t(chunk.offset), data, std::size_t(chunk.length)))
        return false;
    if (chunkIndex == hashed) {
        wholeHash.add(data, std::size_t(chunk.length));
        ++hashed;
    }
    if (!inPlace[chunkIndex]) {
        inPlace[chunkIndex] = 1;
        placed += chunk.length;
    }
    return true;
}

bool DeltaPart::hashTheRest(const std::atomic<bool> &stop)
{
    if (hashed == index.chunks.size())
        return true;
    const bool read = target->readBack(
        [this, &stop](const char *data, std::size_t size) {
            wholeHash.add(data, size);
            return !stop.load();
        },
        std::int64_t(index.chunks[hashed].offset));
    if (!read && !stop)
        failure = target->errorString();
    return read;
}

bool DeltaPart::wholeMatches(const std::string &digest) const
{
    return std::uint64_t(target->size()) == index.fileSize && wholeHash.digestText() == digest;
}

void DeltaPart::keepAssembledStart()
{
    if (!changed || inPlace.empty() || !target->isOpen())
        return;
    const auto gap = std::find(inPlace.begin(), inPlace.end(), char(0));
    const std::uint64_t end = gap == inPlace.end()
                                  ? index.fileSize
                                  : index.chunks[std::size_t(gap - inPlace.begin())].offset;
    target->cutBack(std::int64_t(end));
}
