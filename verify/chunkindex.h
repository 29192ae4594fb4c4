#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "verify/chunker.h"

/// The chunk index of one published file, as stored under
/// corvan2-chunks/<sha256 hex>.chunks: the chunking parameters, the file's
/// size and SHA-256, and each chunk's length and SHA-256 in file order.
///
/// On disk (all integers little-endian):
///   header, 88 bytes:
///     0  8  magic "CV2CHUNK"
///     8  4  version, 1
///    12  4  flags, 0
///    16  8  minimum chunk size
///    24  8  average chunk size (a power of two)
///    32  8  maximum chunk size
///    40  8  file size
///    48  8  chunk count
///    56 32  the file's SHA-256
///   then one 40-byte record per chunk:
///     0  8  chunk length
///     8 32  the chunk's SHA-256
struct ChunkIndex
{
    static constexpr std::size_t headerSize = 88;
    static constexpr std::size_t recordSize = 40;
    static constexpr std::uint32_t currentVersion = 1;
    static constexpr const char *folderName = "corvan2-chunks";
    static constexpr const char *suffix = ".chunks";

    ChunkParameters parameters;
    std::uint64_t fileSize = 0;
    ChunkDigest fileDigest{};
    std::vector<Chunk> chunks; // offsets follow from the lengths

    // "corvan2-chunks/<digest text>.chunks", relative to the published root.
    static std::string pathFor(std::string_view digestText);

    std::string serialize() const;

    // Strict: anything but a well-formed index of this version is refused,
    // with the reason in *error. Memory taken is bounded by the input's size.
    static bool parse(std::string_view bytes, ChunkIndex *index, std::string *error);

    // The bounds a patcher puts on an index from the server, which is not
    // signed; here so that whoever predicts the patcher's choice uses the
    // same figures.
    static constexpr std::uint64_t largestChunk = 16 * 1024 * 1024;
    // An index of a file of this size: well over what make writes.
    static std::int64_t sizeCap(std::int64_t fileSize);
    // What a changed file may reasonably grow to from an installed one of
    // oldSize; more is a hostile or broken index, and the whole download
    // decides.
    static std::int64_t largestClaim(std::int64_t oldSize);
    // What may arrive for an index that claims at most claim bytes.
    static std::int64_t arrivalCap(std::int64_t claim);
};
