#pragma once

#include <functional>
#include <string>
#include <vector>

#include "verify/chunker.h"

/// A file cut into chunks in one streaming read, with the whole file's
/// SHA-256 from the same read when asked for.
struct FileChunks
{
    bool complete = false; // false: could not be opened, a read failed, or stopped
    bool stopped = false;  // stopRequested() said so
    std::vector<Chunk> chunks;
    std::uint64_t size = 0;
    std::string digest; // digest text of the whole file, when asked for and complete
};

enum class WholeDigest {
    Skip,
    Compute,
};

// Hands each chunk with its bytes as it ends; the bytes are valid during the
// call only.
using ChunkBytesSink = std::function<void(const Chunk &, const char *)>;

// path is narrow, in the file-name code page. As fileDigest(), asks
// stopRequested (when given) before the first block and once per MiB after it.
FileChunks chunkFile(const char *path, const ChunkParameters &parameters, WholeDigest whole,
                     const std::function<bool()> &stopRequested = {},
                     const ChunkBytesSink &withBytes = {});
