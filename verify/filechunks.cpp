#include "verify/filechunks.h"

#include <cstdio>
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
