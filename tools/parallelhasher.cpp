/*
 * Spreads a list of hash jobs over worker threads and gathers one result per job. hash() sorts job
 * indexes, not the jobs, then starts workers that take the next index from a shared atomic counter
 * until none is left; a job with chunking set goes through chunkedDigest, another straight to
 * fileDigest. Workers write to atomic counters, a mutex-guarded count of running threads, and a
 * results slot that belongs to one job. Meanwhile the calling thread waits, reports progress and
 * finally joins them.
 */
#include "tools/parallelhasher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "tools/pathtext.h"
#include "verify/filechunks.h"

namespace {

// fileDigest and chunkFile ask their stop callback before the first block and then about
// once per MiB; each later call stands for this many bytes read.
constexpr std::uint64_t bytesPerStopCheck = 1024 * 1024;

FileDigestResult chunkedDigest(const HashJob &job, const std::function<bool()> &tick)
{
    FileChunks file =
        chunkFile(narrowPath(job.location).c_str(), *job.chunking, WholeDigest::Compute, tick);
    FileDigestResult result;
    // On an incomplete read *job.chunks stays as it was, so a caller must look at the outcome
    // before it uses the chunks.
    if (!file.complete) {
        result.outcome = file.stopped ? DigestOutcome::Stopped : DigestOutcome::Unreadable;
        return result;
    }
    result.digest = std::move(file.digest);
    if (job.chunks)
        *job.chunks = std::move(file.chunks);
    return result;
}

} // namespace

// hardware_concurrency() may return 0 when the count is unknown; std::max then still gives one
// thread.
ParallelHasher::ParallelHasher(unsigned threads)
    : threads(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()))
{}

std::vector<FileDigestResult> ParallelHasher::hash(const std::vector<HashJob> &jobs,
                                                   const Progress &progress) const
{
    std::vector<FileDigestResult> results(jobs.size());
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sizes 5, 90, 40 give the order 1, 2, 0. Equal sizes keep their job order.
    std::stable_sort(order.begin(), order.end(),
                     [&jobs](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });

    std::atomic<std::size_t> nextJob{0};
    std::atomic<std::size_t> filesDone{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable workerEnded;
    unsigned running = 0;

    const auto work = [&] {
        for (;;) {
            // Relaxed order is enough: fetch_add hands out each number once, and jobs and order
            // were complete before the threads started.
            const std::size_t k = nextJob.fetch_add(1, std::memory_order_relaxed);
            if (k >= order.size())
                break;
            const HashJob &job = jobs[order[k]];
            std::uint64_t credited = 0;
            bool firstCall = true;
            const std::function<bool()> tick = [&] {
                if (!firstCall) {
                    credited += bytesPerStopCheck;
                    bytesDone.fetch_add(bytesPerStopCheck, std::memory_order_relaxed);
                }
                firstCall = false;
                return stopOnUnreadable && failed.load(std::memory_order_relaxed);
            };
            FileDigestResult result = job.chunking
                                          ? chunkedDigest(job, tick)
                                          : fileDigest(narrowPath(job.location).c_str(), tick);
            // A 2.5 MiB file credited with 2 MiB gets its last 0.5 MiB here, and so does a failed
            // or stopped one. The comparison keeps the unsigned subtraction from wrapping when a
            // file has grown past its stated size.
            if (job.size > credited)
                bytesDone.fetch_add(job.size - credited, std::memory_order_relaxed);
            if (result.outcome == DigestOutcome::Unreadable)
                failed.store(true, std::memory_order_relaxed);
            results[order[k]] = std::move(result);
            filesDone.fetch_add(1, std::memory_order_relaxed);
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        workerEnded.notify_one();
    };

    std::vector<std::thread> pool;
    const std::size_t wanted = std::min<std::size_t>(threads, jobs.size());
    for (std::size_t i = 0; i < wanted; ++i) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Counted before the thread exists, since a quick worker could otherwise lower the
            // count below zero.
            ++running;
        }
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            const std::lock_guard<std::mutex> lock(mutex);
            --running;
            if (pool.empty())
                throw; // not even one thread: the caller reports it
            break;     // fewer threads still get through the list
        }
    }

    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            workerEnded.wait_for(lock, std::chrono::milliseconds(100));
            if (progress && running > 0) {
                // Without the lock held, a slow callback does not keep workers from signing off;
                // running is therefore read again afterwards.
                lock.unlock();
                progress(bytesDone.load(std::memory_order_relaxed),
                         filesDone.load(std::memory_order_relaxed));
                lock.lock();
            }
        }
    }
    for (std::thread &thread : pool)
        thread.join();
    if (progress)
        progress(bytesDone.load(), filesDone.load());
    return results;
}
