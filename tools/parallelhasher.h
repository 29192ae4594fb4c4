#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "verify/chunker.h"
#include "verify/filedigest.h"

/// One file to hash; the size only orders the work and feeds the progress.
/// With chunking set, the same read also cuts the file into chunks (chunks
/// then receives them; it must outlive the hash() call).
struct HashJob
{
    std::filesystem::path location;
    std::uintmax_t size = 0;
    const ChunkParameters *chunking = nullptr;
    std::vector<Chunk> *chunks = nullptr;
};

/// SHA-256 of many files on a fixed pool of threads, one per core unless told
/// otherwise. Work is handed out through an atomic index over the files sorted
/// by descending size, so the largest file starts first and cannot end up
/// alone at the tail; each result goes to the slot of its job.
class ParallelHasher
{
public:
    // Called on the calling thread about ten times a second and once at the end.
    using Progress = std::function<void(std::uint64_t bytesDone, std::size_t filesDone)>;

    explicit ParallelHasher(unsigned threads = 0); // 0: std::thread::hardware_concurrency()

    // After the first file that cannot be read, the files not yet finished
    // end as Stopped: nobody needs their digests when the run fails anyway.
    void setStopOnUnreadable(bool stop) { stopOnUnreadable = stop; }
    unsigned threadCount() const { return threads; }

    // One result per job, in the order of jobs.
    std::vector<FileDigestResult> hash(const std::vector<HashJob> &jobs,
                                       const Progress &progress = {}) const;

private:
    unsigned threads = 1;
    bool stopOnUnreadable = false;
};
