#include "verify/filechunks.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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

// Reads a file in order on a thread of its own, a block ahead of the hashing,
// so that the two overlap (on a disk, the read is most of the time). Two
// buffers, each with room before its block for the bytes carried over from
// the other.
class ReadAhead
{
public:
    struct Block
    {
        int buffer = 0;
        char *data = nullptr; // after room bytes free for a carry
        std::size_t size = 0; // less than the block size: the file ends here
        bool failed = false;
    };

    ReadAhead(std::FILE *file, std::size_t room, std::size_t blockSize)
        : file(file)
        , room(room)
        , blockSize(blockSize)
    {
        for (std::unique_ptr<char[]> &buffer : buffers)
            buffer.reset(new char[room + blockSize]);
        reader = std::thread([this] { readAll(); });
    }

    ~ReadAhead()
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        changed.notify_all();
        reader.join();
    }

    // The next block; the buffer before it stays the caller's until release().
    Block next()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return filled[wanted]; });
        Block block = blocks[wanted];
        wanted = 1 - wanted;
        return block;
    }

    void release(int buffer)
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            filled[buffer] = false;
        }
        changed.notify_all();
    }

private:
    void readAll()
    {
        for (int buffer = 0;; buffer = 1 - buffer) {
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [this, buffer] { return stopping || !filled[buffer]; });
                if (stopping)
                    return;
            }
            Block block;
            block.buffer = buffer;
            block.data = buffers[buffer].get() + room;
            block.size = std::fread(block.data, 1, blockSize, file);
            block.failed = block.size < blockSize && std::ferror(file);
            {
                const std::lock_guard<std::mutex> hold(lock);
                blocks[buffer] = block;
                filled[buffer] = true;
            }
            changed.notify_all();
            if (block.size < blockSize)
                return;
        }
    }

    std::FILE *file;
    const std::size_t room;
    const std::size_t blockSize;
    std::unique_ptr<char[]> buffers[2];
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    Block blocks[2];
    bool filled[2] = {false, false};
    bool stopping = false;
    int wanted = 0;
};

} // namespace

FileChunks chunkFileExpecting(const char *path, const ChunkParameters &parameters,
                              const std::vector<Chunk> &expected,
                              const std::function<bool()> &stopRequested,
                              const ChunkBytesGuide &withBytes, ChunkList list)
{
    FileChunks result;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return result;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::size_t maxSize = std::size_t(parameters.maxSize);
    // A block at least as large as a chunk: one read always makes a whole
    // chunk of the largest size at hand.
    const std::size_t blockSize = std::max(readSize, maxSize);
    ReadAhead reader(file.get(), maxSize, blockSize);
    int buffer = -1;           // the caller's, or none yet
    const char *at = nullptr;  // the next chunk starts here
    const char *end = nullptr; // the bytes at hand end here
    bool atEnd = false;
    std::uint64_t offset = 0; // of at in the file
    std::size_t tryNext = expected.size();
    const std::size_t lastExpected = expected.empty() ? 0 : expected.size() - 1;
    for (;;) {
        if (!atEnd && std::size_t(end - at) < maxSize) {
            if (stopRequested && stopRequested()) {
                result.stopped = true;
                return result;
            }
            const ReadAhead::Block block = reader.next();
            if (block.failed)
                return result;
            // The open chunk moves in front of the new block.
            const std::size_t carried = std::size_t(end - at);
            char *start = block.data - carried;
            if (carried > 0)
                std::memcpy(start, at, carried);
            if (buffer >= 0)
                reader.release(buffer);
            buffer = block.buffer;
            at = start;
            end = block.data + block.size;
            atEnd = block.size < blockSize;
            continue;
        }
        if (at == end)
            break;
        const std::size_t available = std::size_t(end - at);
        Chunk chunk;
        chunk.offset = offset;
        if (tryNext < lastExpected && expected[tryNext].length <= available &&
            hasDigest(at, std::size_t(expected[tryNext].length), expected[tryNext].digest,
                      &chunk.digest)) {
            chunk.length = expected[tryNext].length;
        } else {
            chunk.length = Chunker::cutLength(parameters, at, available);
            Sha256Stream hash;
            hash.add(at, std::size_t(chunk.length));
            hash.digestInto(chunk.digest.data());
        }
        if (list == ChunkList::Keep)
            result.chunks.push_back(chunk);
        tryNext = withBytes(chunk, at);
        at += std::size_t(chunk.length);
        offset += chunk.length;
    }
    result.size = offset;
    result.complete = true;
    return result;
}
