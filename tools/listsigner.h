#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "verify/listsignature.h"

struct evp_pkey_st;

/// The operator's side of signed patch lists: Ed25519 key pairs and
/// signatures, made through OpenSSL's EVP interface.
class ListSigner
{
public:
    // Writes a new key pair as PEM: PKCS#8 private key readable by its owner
    // only, SubjectPublicKeyInfo public key. Neither file may exist yet; on
    // failure neither is left behind. *keyId receives the new key's id.
    static bool generateKeyPair(const std::string &privatePath, const std::string &publicPath,
                                std::string *error, std::string *keyId = nullptr);

    // Reads an unencrypted Ed25519 private key in PEM form.
    bool loadPrivateKey(const std::string &path, std::string *error);

    // Signs the exact bytes of both lists with a serial and, if given, an
    // expiry (UTC seconds); false on an OpenSSL failure. Needs a loaded key.
    bool sign(std::uint64_t serial, std::optional<std::uint64_t> expiry, std::string_view patchList,
              std::string_view folderList, ListSignature *signature, std::string *error) const;

private:
    std::shared_ptr<evp_pkey_st> key;
    std::string keyId;
};
