#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// SHA-256 over data that arrives in pieces, such as a download as it
/// streams; digestText() gives the 64 lowercase hexadecimal digits that
/// patchlist.txt uses. Copyable, so a digest can be taken and the stream go
/// on.
class Sha256Stream
{
public:
    Sha256Stream();

    void add(const char *data, std::size_t size);
    void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
    // The digest of everything added so far; the stream can go on after it.
    std::string digestText() const;
    // The same as 32 bytes.
    void digestInto(unsigned char *digest) const;
    void reset();

    // 32 digest bytes as 64 lowercase hexadecimal digits.
    static std::string hexText(const unsigned char *digest);

private:
    // Room for OpenSSL's SHA256_CTX, kept opaque so that this header does not
    // bring OpenSSL to its users.
    alignas(8) unsigned char state[128];
};
