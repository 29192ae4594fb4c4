#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The signature file served beside the two lists, patchlist.sig. It says
/// which key signed which serial of which lists, as LF-ended lines:
///
///     corvan2-patch-signature 1        (or 2: a set that expires)
///     key <16 lowercase hex digits: the signing key's id>
///     serial <decimal, no leading zero, at most 2^63 - 1>
///     expires <UTC seconds since 1970, written as the serial>  (version 2 only)
///     ed25519 <128 lowercase hex digits: the signature>
///
/// The signature is Ed25519 (RFC 8032, pure) over signedMessage(): a fixed
/// domain prefix naming the version, the serial, in version 2 the expiry,
/// and the SHA-256 of the exact bytes of patchlist.txt and of folders.txt.
/// A version 1 file never expires; since each version signs under its own
/// prefix, a version 2 signature cannot be passed off as one without expiry. The key id is the
/// first 8 bytes of the SHA-256 of the raw 32-byte public key; it is not secret and not trusted, it
/// only tells "another key" apart from "lists changed" in messages.
class ListSignature
{
public:
    struct Judgement;

    static constexpr const char *fileName = "patchlist.sig";
    static constexpr std::size_t maximumFileSize = 1024;

    std::string keyId; // 16 lowercase hex digits
    std::uint64_t serial = 0;
    // UTC seconds since 1970; none in a version 1 file, and then the file is
    // written as version 1.
    std::optional<std::uint64_t> expiry;
    std::string signature; // 64 raw bytes

    // Strict: anything but the lines above is refused, with the reason
    // in *error.
    static bool parse(std::string_view text, ListSignature *result, std::string *error);
    std::string text() const;

    // A serial as the file writes it: decimal, no sign, no leading zero,
    // at most 2^63 - 1.
    static bool parseSerial(std::string_view text, std::uint64_t *serial);

    static std::string signedMessage(std::uint64_t serial, std::optional<std::uint64_t> expiry,
                                     std::string_view patchList, std::string_view folderList);
    static std::string keyIdOfRawKey(std::string_view rawPublicKey);

    // "YYYY-MM-DD hh:mm:ss UTC", for messages about an expiry.
    static std::string utcText(std::uint64_t secondsSince1970);

    // The id of an Ed25519 public key in PEM form; empty when the text holds
    // no such key.
    static std::string keyIdOfPublicKey(std::string_view publicKeyPem);

    // True when the signature is valid for these lists under this key (PEM).
    // The key id in the file plays no part here.
    bool verify(std::string_view publicKeyPem, std::string_view patchList,
                std::string_view folderList) const;

    // How a signature file stands against these lists under this key (PEM)
    // at the time now (UTC seconds since 1970), checked in the order every
    // reader of the file checks it. No text: the file is not there. A set
    // counts as expired once now is more than clockMargin past its expiry.
    static Judgement judge(std::optional<std::string_view> signatureText,
                           std::string_view publicKeyPem, std::string_view patchList,
                           std::string_view folderList, std::uint64_t now,
                           std::uint64_t clockMargin = 0);
};

/// What ListSignature::judge() found; each reader words it for its own
/// audience.
struct ListSignature::Judgement
{
    enum class Outcome {
        Valid,
        Missing,    // no signature file
        Broken,     // not a signature file this version can read
        ForeignKey, // made by another key
        Mismatch,   // this key's id, but not a valid signature over these lists
        Expired,    // valid, but past its expiry by more than the margin
    };

    Outcome outcome = Outcome::Valid;
    // Broken: why the file cannot be read; ForeignKey: the id of the key
    // that was expected. Empty otherwise.
    std::string detail;
    // The file as read (its key id, serial and expiry); empty when it is
    // missing or broken.
    ListSignature signature;
};
