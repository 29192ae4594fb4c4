#include "verify/filedigest.h"

#include <fstream>

#include <openssl/sha.h>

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

std::string hexText(const unsigned char (&digest)[SHA256_DIGEST_LENGTH])
{
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * SHA256_DIGEST_LENGTH, '0');
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return text;
}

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
    result.digest = hexText(digest);
    return result;
}
