#include "verify/sha256stream.h"

#include <cstring>

#include <openssl/sha.h>

#include "files/hexdigits.h"

// Every SHA-256 of the program comes through here. The SHA256_* calls are
// deprecated in OpenSSL 3 in favour of EVP, but they keep the context inside
// the object (no allocation per chunk or per stream) and cost less per call;
// so only their warning is silenced, and only in this file.
#if defined(_MSC_VER)
#pragma warning(disable : 4996)
#else
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

SHA256_CTX *context(unsigned char *state)
{
    static_assert(sizeof(SHA256_CTX) <= 128, "Sha256Stream::state is too small");
    return reinterpret_cast<SHA256_CTX *>(state);
}

} // namespace

Sha256Stream::Sha256Stream()
{
    reset();
}

void Sha256Stream::reset()
{
    std::memset(state, 0, sizeof state);
    SHA256_Init(context(state));
}

void Sha256Stream::add(const char *data, std::size_t size)
{
    SHA256_Update(context(state), data, size);
}

std::string Sha256Stream::digestText() const
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    digestInto(digest);
    return hexText(digest);
}

void Sha256Stream::digestInto(unsigned char *digest) const
{
    SHA256_CTX copy;
    std::memcpy(&copy, state, sizeof copy);
    SHA256_Final(digest, &copy);
}

std::string Sha256Stream::hexText(const unsigned char *digest)
{
    return ::hexText(digest, SHA256_DIGEST_LENGTH);
}
