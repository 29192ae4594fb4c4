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
                     const std::function<bool()> &stopRequested, const ChunkBytesSink &withBytes)
{
    FileChunks result;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return result;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // The chunk still open at the end of a block moves to the front of the
    // buffer before the next read, so that each chunk lies whole in it when
    // it ends.
    const std::size_t carryRoom = withBytes ? std::size_t(parameters.maxSize) : 0;
    const std::unique_ptr<char[]> buffer(new char[carryRoom + readSize]);
    std::uint64_t bufferStart = 0; // file offset of buffer[0]
    std::uint64_t openChunk = 0;   // file offset where the open chunk starts
    std::size_t carried = 0;
    Sha256Stream hash;
    Chunker chunker(parameters, [&](const Chunk &chunk) {
        result.chunks.push_back(chunk);
        if (withBytes)
            withBytes(chunk, buffer.get() + (chunk.offset - bufferStart));
        openChunk = chunk.offset + chunk.length;
    });
    for (;;) {
        if (stopRequested && stopRequested()) {
            result.stopped = true;
            return result;
        }
        char *block = buffer.get() + carried;
        const std::size_t size = std::fread(block, 1, readSize, file.get());
        if (size > 0) {
            chunker.add(block, size);
            if (whole == WholeDigest::Compute)
                hash.add(block, size);
            if (withBytes) {
                const std::uint64_t end = bufferStart + carried + size;
                carried = std::size_t(end - openChunk);
                std::memmove(buffer.get(), buffer.get() + (openChunk - bufferStart), carried);
                bufferStart = openChunk;
            }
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
