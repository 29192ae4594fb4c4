/*
 * Reads the bytes once and, if they are accepted, serializes the index for comparison and walks
 * its chunks with a running offset, which must meet each chunk's start and finish at the file
 * size. A refusal passes if it gives a reason.
 */
#include "chunkindexinvariants.h"

#include "verify/chunkindex.h"

std::string checkChunkIndexInvariants(std::string_view bytes)
{
    ChunkIndex index;
    std::string error;
    if (!ChunkIndex::parse(bytes, &index, &error))
        return error.empty() ? "refused without a reason" : std::string();
    if (index.serialize() != bytes)
        return "an accepted index does not write back to its own bytes";
    std::uint64_t offset = 0;
    for (const Chunk &chunk : index.chunks) {
        if (chunk.offset != offset || chunk.length == 0 || chunk.length > index.parameters.maxSize)
            return "chunks do not lie end to end within the bounds";
        offset += chunk.length;
    }
    if (offset != index.fileSize)
        return "chunks do not cover the file";
    return {};
}
