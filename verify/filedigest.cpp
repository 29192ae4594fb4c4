/*
 * Computes the SHA-256 of a file, given either by path or as a LocalFile, by feeding its blocks to
 * a Sha256Stream. Both ways ask stopRequested before the first read and then after a fixed number
 * of blocks, and a stop returns without setting a digest.
 */
#include "verify/filedigest.h"

#include <fstream>

#include "files/localfile.h"
#include "verify/sha256stream.h"

namespace {

constexpr std::streamsize blockSize = 4096;
// Blocks between two stop checks: about 1 MiB. The check may take a lock.
constexpr int blocksPerStopCheck = 256;
// LocalFile reads in 64 KiB blocks: the same stop rate.
constexpr int largeBlocksPerStopCheck = 16;

} // namespace

// Passes an empty function, so this form cannot be stopped, and it hands back the digest without
// the outcome.
std::string fileDigest(const char *path)
{
    return fileDigest(path, {}).digest;
}

FileDigestResult fileDigest(const char *path, const std::function<bool()> &stopRequested)
{
    FileDigestResult result;
    if (stopRequested && stopRequested()) {
        result.outcome = DigestOutcome::Stopped;
        return result;
    }

    std::ifstream in(path, std::ios::binary);
    // A failed open also leaves the stream not good, so the loop below does not run.
    if (!in.is_open())
        result.outcome = DigestOutcome::Unreadable;

    Sha256Stream hash;
    char block[blockSize];
    int blocksSinceCheck = 0;
    while (in.good()) {
        in.read(block, blockSize);
        // The last read usually comes up short and ends the loop, but its bytes still count: 5000
        // bytes are hashed as 4096 and then 904.
        hash.add(block, static_cast<std::size_t>(in.gcount()));
        if (stopRequested && ++blocksSinceCheck == blocksPerStopCheck) {
            blocksSinceCheck = 0;
            if (stopRequested()) {
                result.outcome = DigestOutcome::Stopped;
                return result;
            }
        }
    }

    // Reaching the end sets only the eof and fail bits; bad means that a read itself failed.
    if (in.bad())
        result.outcome = DigestOutcome::Unreadable;
    result.digest = hash.digestText();
    return result;
}

FileDigestResult fileDigest(LocalFile &file, const std::function<bool()> &stopRequested)
{
    FileDigestResult result;
    if (stopRequested && stopRequested()) {
        result.outcome = DigestOutcome::Stopped;
        return result;
    }
    Sha256Stream hash;
    int blocksSinceCheck = 0;
    const LocalFile::ReadOutcome outcome = file.readEach([&](const char *data, std::size_t size) {
        hash.add(data, size);
        if (stopRequested && ++blocksSinceCheck == largeBlocksPerStopCheck) {
            blocksSinceCheck = 0;
            // Returning false ends readEach() early, which the switch below turns into Stopped.
            return !stopRequested();
        }
        return true;
    });
    switch (outcome) {
    case LocalFile::ReadOutcome::Complete:
        result.digest = hash.digestText();
        break;
    case LocalFile::ReadOutcome::Unreadable:
        result.outcome = DigestOutcome::Unreadable;
        break;
    case LocalFile::ReadOutcome::Stopped:
        result.outcome = DigestOutcome::Stopped;
        break;
    }
    return result;
}
