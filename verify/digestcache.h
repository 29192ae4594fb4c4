#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/filestamp.h"

class LocalFile;

/// The SHA-256 digests of installation files as last computed, each with the
/// stamp (size, times, identity) the file had then, so that a start on an
/// unchanged installation need not read every byte again. It is only a hint:
/// a file counts as having its recorded digest only while its stamp is
/// exactly the recorded one, and a cache file that is missing, damaged, of
/// another format or unreadable just reads as empty.
///
/// The file lives at the top of the installation (fileName). It is written
/// whole to a temporary file beside it and then renamed over it, never
/// through a link (ReplacementFile).
///
/// It may also say that a run found every listed file matching the list
/// (markComplete()): such a mark holds only while the records are exactly
/// the ones that run left, so any change to them drops it. With the files'
/// stamps it answers at once whether the installation is still the one that
/// run left, without reading a byte of it (unchangedSinceComplete()).
///
/// Use: the verification worker loads it, looks each listed file up, and
/// saves what it verified at its end. The patch downloader takes the stamp
/// of each file as soon as it has committed and checked it, and when its
/// queue is done loads the cache, insert()s those files and saves it. Not
/// thread-safe: one owner at a time.
class DigestCache
{
public:
    static constexpr const char *fileName = "Corvan2 - Autopatcher.digest-cache";

    // What stands at path in the cache file's place when it is neither a
    // regular file nor absent ("a folder", "a link", ...): nothing can replace
    // it, so no cache is ever kept there. Empty otherwise.
    static std::string obstruction(const std::string &path = fileName);

    // Replaces the contents with the cache file at path. False, and empty,
    // when there is none or it cannot be trusted as a whole.
    bool load(const std::string &path = fileName);
    // Writes the contents to path atomically. False (errorString() says why)
    // when it could not; the old file is then left as it was.
    bool save(const std::string &path = fileName) const;

    // The recorded digest (64 lowercase hex digits) of path when its record's
    // stamp is exactly stamp; empty otherwise.
    std::string lookup(std::string_view path, const FileStamp &stamp) const;
    // Sets path's record; a digest that is not 64 lowercase hex digits, or a
    // path that could not be read back, removes it instead (false).
    bool insert(std::string_view path, const FileStamp &stamp, std::string_view digest);
    // Records a file that was just written and checked: takes its stamp
    // itself, without following links (relative path, as listed). False when
    // there is no regular file there (any old record of path is removed then)
    // or the digest is no SHA-256 in lowercase hex.
    bool record(std::string_view path, std::string_view digest);
    void remove(std::string_view path);

    // For a run that rebuilds the cache in place: every record counts as
    // unused until lookup() finds its file unchanged or insert() sets it;
    // dropUnused() then removes the rest. changed() tells whether the
    // contents differ from what was loaded, so an unchanged cache need not be
    // written again.
    void markAllUnused();
    void dropUnused();
    bool changed() const { return modified; }

    // A run found every one of listedFiles listed files matching the list,
    // at finishedAt (seconds since 1970, UTC); each record is such a file.
    struct CompleteRun
    {
        std::int64_t finishedAt = 0;
        std::size_t listedFiles = 0;
    };
    void markComplete(const CompleteRun &run);
    // The mark, while no record has changed since it was made (a cache
    // written by an older patcher has none).
    std::optional<CompleteRun> completeRun() const { return complete; }
    // The mark, where every listed file has its record and every recorded
    // file still has its recorded stamp on disk (paths relative to the
    // current directory); nothing otherwise.
    std::optional<CompleteRun> unchangedSinceComplete() const;

    std::size_t size() const { return liveCount; }
    bool isEmpty() const { return liveCount == 0; }
    const std::string &errorString() const { return error; }

private:
    // Packed for lists of hundreds of thousands of files: a fixed-size
    // record with the binary digest, its path in a shared block of text, and
    // an open-addressing index of record numbers. A removed record stays in
    // place, dead, until dropUnused() or load() builds anew.
    struct Record
    {
        FileStamp stamp;
        std::array<unsigned char, 32> digest{};
        const char *path = nullptr;
        std::uint32_t pathLength = 0;
        mutable bool used = true;
        bool live = true;

        std::string_view name() const { return std::string_view(path, pathLength); }
    };

    bool parse(LocalFile &file);
    bool parseRecord(std::string_view line);
    void clear();
    Record *find(std::string_view path);
    const Record *find(std::string_view path) const;
    // Adds a record for a path that has none (live or dead).
    void add(std::string_view path, const FileStamp &stamp,
             const std::array<unsigned char, 32> &digest);
    const char *storePath(std::string_view path);
    void growIndex();
    std::vector<std::uint32_t> sortedLive() const;
    void changedRecords();

    std::deque<Record> records;
    // Record number + 1 per slot, 0 for an empty one; at most half full.
    std::vector<std::uint32_t> slotTable;
    std::vector<std::unique_ptr<char[]>> pathBlocks;
    std::size_t pathBlockUsed = 0;
    std::size_t pathBlockSize = 0;
    std::size_t liveCount = 0;

    std::optional<CompleteRun> complete;
    mutable std::string error;
    bool modified = false;
};
