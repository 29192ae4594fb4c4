#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/exclusionfilter.h"
#include "tools/parallelhasher.h"
#include "verify/chunkindex.h"

class ProgressBar;

/// One thing wrong with a served directory.
struct CheckProblem
{
    enum class Kind {
        ListMissing,       // patchlist.txt is not there
        ListCutShort,      // a blank or short line hides the lines after it
        UnsafeEntry,       // a listed path the patcher skips
        BadDigest,         // not 64 lowercase hex digits: never matches
        DuplicateEntry,    // listed again; the first line counts
        SameFile,          // another spelling of a file listed before; the first line counts
        ExtraLevels,       // an empty or "." level that the patcher drops
        NamesNoFile,       // a listed path that decodes to no file name at all
        RefusedEntry,      // a listed name the patcher cannot fetch as listed
        Missing,           // listed, not on disk
        Unreadable,        // listed, cannot be read to its end
        Differs,           // listed, content does not match the digest
        FolderNotListed,   // a listed file's folder is missing from folders.txt
        Unlisted,          // on disk, not listed
        RefusedOnDisk,     // on disk, could not be listed (bad name, link leaving, ...)
        SignatureMissing,  // check --key: patchlist.sig is not there
        SignatureBroken,   // check --key: patchlist.sig cannot be read as one
        SignatureForeign,  // check --key: made by another key
        SignatureMismatch, // check --key: not a valid signature over these lists
        SignatureExpired,  // check --key: valid, but past its expiry
        ChunkIndexMissing, // a big listed file has no chunk index
        ChunkIndexWrong,   // its chunk index cannot be read or does not match the file
    };

    Kind kind = Kind::Missing;
    std::string path;
    std::string detail;

    // One line for the operator, e.g. "missing: data/a.dat".
    std::string text() const;
};

/// The outcome of a check: problems in the order found, list faults first.
struct CheckReport
{
    std::vector<CheckProblem> problems;
    std::size_t listedFiles = 0;
    std::size_t listedFolders = 0;
    std::optional<std::uint64_t> signedSerial; // check --key: the serial of a valid signature
    std::optional<std::uint64_t> signedExpiry; // check --key: and its expiry, if it has one
    std::vector<std::string> longNames;        // listed paths with a name too long for players
    std::string error;                         // an I/O error that stopped the check
};

/// Checks a served directory against its own patchlist.txt and folders.txt,
/// as the patcher would see them: listed files that are missing or whose
/// digest differs, folders that listed files need but folders.txt lacks,
/// files on disk that are not listed (the operator's exclusions apart), and
/// list lines the patcher would skip or never reach.
class TreeChecker
{
public:
    TreeChecker(std::filesystem::path root, ExclusionFilter filter, ParallelHasher hasher);

    // Also verifies patchlist.sig against the lists with this public key (PEM).
    void verifySignatureWith(std::string publicKeyPem);
    // Verifies the chunk index of every listed file of at least minSize
    // bytes against the file, from the same read as its digest; 0: none.
    void checkChunkIndexes(std::uint64_t minSize) { chunkMinSize = minSize; }

    CheckReport check(ProgressBar *progress = nullptr) const;

private:
    std::optional<ChunkIndex> readIndex(const std::string &digest, std::string *problem) const;
    void checkSignature(std::string_view patchText, std::string_view folderText,
                        CheckReport *report) const;

    std::string publicKeyPem;
    std::uint64_t chunkMinSize = 0;
    std::filesystem::path root;
    ExclusionFilter filter;
    ParallelHasher hasher;
};
