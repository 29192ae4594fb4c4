/*
 * Pairs each OpenSSL type with its own free function in one deleter, so the unique_ptr aliases
 * below release their object on every return path.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

// Owning pointers for the OpenSSL objects the patcher and its kit use.
struct OpensslFree
{
    // BIO_free() releases a single BIO, not a chain.
    void operator()(BIO *bio) const { BIO_free(bio); }
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using BioPointer = std::unique_ptr<BIO, OpensslFree>;
using KeyPointer = std::unique_ptr<EVP_PKEY, OpensslFree>;
using KeyContextPointer = std::unique_ptr<EVP_PKEY_CTX, OpensslFree>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, OpensslFree>;
