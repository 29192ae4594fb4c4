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

// path is narrow, in the file-name code page. As fileDigest(), asks
// stopRequested (when given) before the first block and once per MiB after it.
FileChunks chunkFile(const char *path, const ChunkParameters &parameters, WholeDigest whole,
                     const std::function<bool()> &stopRequested = {});

// As chunkFile, handing each chunk with its bytes (valid during the call
// only) to withBytes, for a file that holds chunks of expected (an
// index's, in order) where it starts a chunk. Where a chunk starts, the
// chunk of expected that the sink named (its return: an index into expected,
// or a value past it for none) is tried first: if the bytes there have its
// digest, they are that chunk, cut without the rolling hash, since content
// alone decides where a chunk from a cut ends. The last of expected is never
// taken so: the end of its file may have cut it. The chunks are those of
// chunkFile; with ChunkList::Skip they only go to withBytes, so that memory
// does not grow with the file (an index with tiny chunks cuts a big old file
// into millions).
enum class ChunkList {
    Keep,
    Skip,
};
using ChunkBytesGuide = std::function<std::size_t(const Chunk &, const char *)>;
FileChunks chunkFileExpecting(const char *path, const ChunkParameters &parameters,
                              const std::vector<Chunk> &expected,
                              const std::function<bool()> &stopRequested,
                              const ChunkBytesGuide &withBytes, ChunkList list = ChunkList::Keep);
