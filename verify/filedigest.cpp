#include "verify/filedigest.h"

#include <fstream>
#include <memory>

#include <openssl/sha.h>

#include "verify/sha256stream.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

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
// Reads from an open file go in larger blocks: fewer calls, same stop rate.
constexpr std::size_t largeBlockSize = 64 * 1024;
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

namespace {

// Reads the next block; 0 at the end, -1 on a read error.
long long readBlock(NativeFileHandle file, char *block, std::size_t size)
{
#ifdef _WIN32
    DWORD done = 0;
    if (!ReadFile(static_cast<HANDLE>(file), block, DWORD(size), &done, nullptr))
        return -1;
    return done;
#else
    for (;;) {
        const ssize_t done = ::read(file, block, size);
        if (done >= 0 || errno != EINTR)
            return done;
    }
#endif
}

} // namespace

FileDigestResult openFileDigest(NativeFileHandle file, const std::function<bool()> &stopRequested)
{
    FileDigestResult result;
    if (stopRequested && stopRequested()) {
        result.outcome = DigestOutcome::Stopped;
        return result;
    }
    const std::unique_ptr<char[]> block(new char[largeBlockSize]);
    Sha256Stream hash;
    int blocksSinceCheck = 0;
    for (;;) {
        const long long size = readBlock(file, block.get(), largeBlockSize);
        if (size < 0) {
            result.outcome = DigestOutcome::Unreadable;
            break;
        }
        if (size == 0)
            break;
        hash.add(block.get(), static_cast<std::size_t>(size));
        if (stopRequested && ++blocksSinceCheck == largeBlocksPerStopCheck) {
            blocksSinceCheck = 0;
            if (stopRequested()) {
                result.outcome = DigestOutcome::Stopped;
                return result;
            }
        }
    }
    result.digest = hash.digestText();
    return result;
}
