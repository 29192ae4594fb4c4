#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/exclusionfilter.h"
#include "tools/parallelhasher.h"
#include "tools/pathrules.h"
#include "verify/chunkindex.h"

class ListSigner;
class ProgressBar;

/// The outcome of making the lists of one game directory.
struct MakeReport
{
    bool written = false;
    std::optional<std::uint64_t> signedSerial; // set when patchlist.sig was written
    std::optional<std::uint64_t> signedExpiry; // and this when it expires
    std::size_t files = 0;
    std::size_t folders = 0;
    std::uint64_t bytes = 0;
    std::vector<RefusedPath> refused;          // nothing is written when there are any
    std::vector<std::string> unreadable;       // nothing is written when there are any
    std::vector<std::string> codePageWarnings; // written all the same
    std::vector<std::string> longNames;        // written all the same
    std::size_t chunkIndexes = 0;              // written under corvan2-chunks/
    std::size_t staleChunkIndexes = 0;         // removed from there
    std::string error;                         // an I/O error; nothing is written
};

/// Makes patchlist.txt and folders.txt for a game directory: scans it, hashes
/// every file in parallel and writes both lists, or writes nothing at all
/// when a path has to be refused or a file cannot be read. With a signer it
/// also writes their signature file. Chunk indexes of big files are written
/// from the same read as their digests, before the lists that name them.
class ListMaker
{
public:
    ListMaker(std::filesystem::path root, ExclusionFilter filter, ParallelHasher hasher);

    // Writes patchlist.sig too, signed with this key and serial, and with an
    // expiry (UTC seconds) if one is given.
    void signWith(const ListSigner *signer, std::uint64_t serial,
                  std::optional<std::uint64_t> expiry = std::nullopt);
    // Writes a chunk index for every listed file of at least minSize bytes;
    // without it (or with 0) none, and old ones are removed.
    void writeChunkIndexes(std::uint64_t minSize) { chunkMinSize = minSize; }

    static constexpr std::uint64_t defaultChunkMinSize = 8 * 1024 * 1024;

    MakeReport make(ProgressBar *progress = nullptr) const;

private:
    bool writeIndexes(const std::vector<ChunkIndex> &indexes, MakeReport *report) const;
    bool removeStaleIndexes(const std::vector<ChunkIndex> &indexes, MakeReport *report) const;

    std::uint64_t chunkMinSize = 0;
    const ListSigner *signer = nullptr;
    std::uint64_t serial = 0;
    std::optional<std::uint64_t> expiry;
    std::filesystem::path root;
    ExclusionFilter filter;
    ParallelHasher hasher;
};
