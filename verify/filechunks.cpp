#include "verify/filechunks.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "verify/sha256stream.h"

namespace {

// Large reads: the scan of a multi-GiB file is bound by the hashes, not by
// the calls. One MiB, so that stop checks come as often as fileDigest's.
constexpr std::size_t readSize = 1024 * 1024;

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

FileChunks chunkFile(const char *path, const ChunkParameters &parameters, WholeDigest whole,
                     const std::function<bool()> &stopRequested)
{
    FileChunks result;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return result;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::unique_ptr<char[]> block(new char[readSize]);
    Sha256Stream hash;
    Chunker chunker(parameters, [&result](const Chunk &chunk) { result.chunks.push_back(chunk); });
    for (;;) {
        if (stopRequested && stopRequested()) {
            result.stopped = true;
            return result;
        }
        const std::size_t size = std::fread(block.get(), 1, readSize, file.get());
        if (size > 0) {
            chunker.add(block.get(), size);
            if (whole == WholeDigest::Compute)
                hash.add(block.get(), size);
        }
        if (size < readSize) {
            if (std::ferror(file.get()))
                return result;
            break;
        }
    }
    chunker.finish();
    result.size = chunker.bytesSeen();
    if (whole == WholeDigest::Compute)
        result.digest = hash.digestText();
    result.complete = true;
    return result;
}

namespace {

bool hasDigest(const char *data, std::size_t size, const ChunkDigest &digest, ChunkDigest *actual)
{
    Sha256Stream hash;
    hash.add(data, size);
    hash.digestInto(actual->data());
    return *actual == digest;
}

} // namespace

FileChunks chunkFileExpecting(const char *path, const ChunkParameters &parameters,
                              const std::vector<Chunk> &expected,
                              const std::function<bool()> &stopRequested,
                              const ChunkBytesGuide &withBytes)
{
    FileChunks result;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return result;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::size_t maxSize = std::size_t(parameters.maxSize);
    const std::unique_ptr<char[]> buffer(new char[maxSize + readSize]);
    std::size_t at = 0;  // in buffer: the next chunk starts here
    std::size_t end = 0; // in buffer: bytes read end here
    bool atEnd = false;
    std::uint64_t offset = 0; // of buffer[at] in the file
    std::size_t tryNext = expected.size();
    const std::size_t lastExpected = expected.empty() ? 0 : expected.size() - 1;
    for (;;) {
        // A whole chunk of the largest size at hand, or the rest of the file.
        while (!atEnd && end - at < maxSize) {
            if (stopRequested && stopRequested()) {
                result.stopped = true;
                return result;
            }
            std::memmove(buffer.get(), buffer.get() + at, end - at);
            end -= at;
            at = 0;
            const std::size_t size = std::fread(buffer.get() + end, 1, readSize, file.get());
            end += size;
            if (size < readSize) {
                if (std::ferror(file.get()))
                    return result;
                atEnd = true;
            }
        }
        if (at == end)
            break;
        const char *data = buffer.get() + at;
        const std::size_t available = end - at;
        Chunk chunk;
        chunk.offset = offset;
        if (tryNext < lastExpected && expected[tryNext].length <= available &&
            hasDigest(data, std::size_t(expected[tryNext].length), expected[tryNext].digest,
                      &chunk.digest)) {
            chunk.length = expected[tryNext].length;
        } else {
            chunk.length = Chunker::cutLength(parameters, data, available);
            Sha256Stream hash;
            hash.add(data, std::size_t(chunk.length));
            hash.digestInto(chunk.digest.data());
        }
        result.chunks.push_back(chunk);
        tryNext = withBytes(chunk, data);
        at += std::size_t(chunk.length);
        offset += chunk.length;
    }
    result.size = offset;
    result.complete = true;
    return result;
}
