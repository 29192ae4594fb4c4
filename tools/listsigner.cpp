/*
 * Makes Ed25519 key pairs, loads a private key and signs patch lists with it. generateKeyPair()
 * stands alone and leaves its result in two files; loadPrivateKey() fills key and keyId, which
 * sign() then uses, so a load must have succeeded before signing. OpenSSL failures are put into
 * words by opensslError(), which also empties the error queue for the next call.
 */
#include "tools/listsigner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tools/newfile.h"
#include "verify/listreader.h"
#include "verify/opensslpointers.h"

namespace {

// Reports the oldest entry of OpenSSL's error queue and drops the rest, which would otherwise turn
// up in the message of a later, unrelated failure. With an empty queue the text stays "unknown
// error".
std::string opensslError(const std::string &what)
{
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return what + ": " + text;
}

// The bytes belong to the BIO, so they are copied out before it is freed.
std::string memoryText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// An encrypted key fails to load rather than prompting on a terminal that a
// script may not have.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

// A raw Ed25519 public key is 32 bytes long. size goes in as the room available and comes back as
// the length written; on failure the result is an empty string.
std::string rawPublicKey(EVP_PKEY *key)
{
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char *>(raw), size);
}

} // namespace

bool ListSigner::generateKeyPair(const std::string &privatePath, const std::string &publicPath,
                                 std::string *error, std::string *keyId)
{
    KeyContextPointer context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        *error = opensslError("cannot generate an Ed25519 key");
        return false;
    }
    // Takes ownership at once, so that the returns below free the key.
    const std::shared_ptr<EVP_PKEY> key(generated, OpensslFree());

    // Both texts are made in memory first: a failure to encode the key then leaves no file behind.
    // The null cipher below writes the private key unencrypted, the form loadPrivateKey() accepts.
    const BioPointer privateBio(BIO_new(BIO_s_mem()));
    const BioPointer publicBio(BIO_new(BIO_s_mem()));
    if (!privateBio || !publicBio ||
        PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        *error = opensslError("cannot write the key as PEM");
        return false;
    }

    // An existing key is never overwritten, and a link planted under either
    // name is not followed.
    const struct
    {
        const std::string &path;
        bool ownerOnly;
        std::string text;
    } files[] = {
        {privatePath, true, memoryText(privateBio.get())},
        {publicPath, false, memoryText(publicBio.get())},
    };
    for (int i = 0; i < 2; ++i) {
        const NewFileResult result = createNewFile(std::filesystem::u8path(files[i].path),
                                                   files[i].text, files[i].ownerOnly, error);
        // createNewFile() promises a message only for Failed, so the one for Exists is made here.
        if (result == NewFileResult::Exists)
            *error = "cannot create " + files[i].path + ": " + std::strerror(EEXIST);
        if (result != NewFileResult::Created) {
            // The public file failed, so the private one made a moment ago goes too. When the
            // private file itself fails (i is 0) nothing is removed: on Exists, that file is
            // someone's existing key.
            if (i == 1) {
                std::error_code ignored;
                std::filesystem::remove(std::filesystem::u8path(files[0].path), ignored);
            }
            return false;
        }
    }
    if (keyId)
        *keyId = ListSignature::keyIdOfRawKey(rawPublicKey(key.get()));
    return true;
}

bool ListSigner::loadPrivateKey(const std::string &path, std::string *error)
{
    std::string pem;
    std::string why;
    if (!ListReader::readWholeFile(path, &pem, &why)) {
        *error = "cannot read " + path + ": " + why;
        return false;
    }
    // The BIO reads straight from pem without a copy, so pem has to outlive it.
    const BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY *loaded =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!loaded) {
        *error = opensslError(path + " is not an unencrypted private key in PEM form");
        return false;
    }
    // The new key stays in candidate until its type is checked. A failed load thus leaves an
    // earlier key and its id as they were.
    std::shared_ptr<EVP_PKEY> candidate(loaded, OpensslFree());
    if (EVP_PKEY_id(loaded) != EVP_PKEY_ED25519) {
        *error = path + " is not an Ed25519 key";
        return false;
    }
    key = std::move(candidate);
    // Always set together with key, since sign() puts this id beside the signature made with that
    // key.
    keyId = ListSignature::keyIdOfRawKey(rawPublicKey(key.get()));
    return true;
}

bool ListSigner::sign(std::uint64_t serial, std::optional<std::uint64_t> expiry,
                      std::string_view patchList, std::string_view folderList,
                      ListSignature *signature, std::string *error) const
{
    // Serial and expiry are part of the signed message, so neither can be changed afterwards
    // without breaking the signature.
    const std::string message = ListSignature::signedMessage(serial, expiry, patchList, folderList);
    DigestContextPointer context(EVP_MD_CTX_new());
    // An Ed25519 signature is 64 bytes long; size carries the room in and the real length out.
    unsigned char bytes[64];
    std::size_t size = sizeof bytes;
    // Ed25519 hashes the message itself: no digest is named (nullptr).
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), bytes, &size,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1) {
        *error = opensslError("cannot sign the lists");
        return false;
    }
    // *signature is filled only once signing has succeeded; on failure it keeps what it held.
    signature->keyId = keyId;
    signature->serial = serial;
    signature->expiry = expiry;
    signature->signature.assign(reinterpret_cast<const char *>(bytes), size);
    return true;
}
