#include "verify/filedigest.h"

#include <fstream>
#include <memory>

#include <openssl/sha.h>

#include "files/localfile.h"
#include "verify/sha256stream.h"

// OpenSSL 3 deprecates the SHA256_* calls in favour of EVP; they are kept on
// purpose, so only their warning is silenced, and only here.
#if defined(_MSC_VER)
#define PATCHER_ALLOW_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define PATCHER_ALLOW_DEPRECATED_END __pragma(warning(pop))
#else
#define PATCHER_ALLOW_DEPRECATED_BEGIN                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define PATCHER_ALLOW_DEPRECATED_END _Pragma("GCC diagnostic pop")
#endif

namespace {

constexpr std::streamsize blockSize = 4096;
// Blocks between two stop checks: about 1 MiB. The check may take a lock.
constexpr int blocksPerStopCheck = 256;
// LocalFile reads in 64 KiB blocks: the same stop rate.
constexpr int largeBlocksPerStopCheck = 16;

} // namespace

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
    if (!in.is_open())
        result.outcome = DigestOutcome::Unreadable;

    unsigned char digest[SHA256_DIGEST_LENGTH] = {};
    char block[blockSize];
    SHA256_CTX context;
    PATCHER_ALLOW_DEPRECATED_BEGIN
    SHA256_Init(&context);
    int blocksSinceCheck = 0;
    while (in.good()) {
        in.read(block, blockSize);
        SHA256_Update(&context, block, static_cast<std::size_t>(in.gcount()));
        if (stopRequested && ++blocksSinceCheck == blocksPerStopCheck) {
            blocksSinceCheck = 0;
            if (stopRequested()) {
                result.outcome = DigestOutcome::Stopped;
                return result;
            }
        }
    }
    SHA256_Final(digest, &context);
    PATCHER_ALLOW_DEPRECATED_END

    if (in.bad())
        result.outcome = DigestOutcome::Unreadable;
    result.digest = Sha256Stream::hexText(digest);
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
