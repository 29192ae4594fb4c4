/*
 * Reads and writes the text form of a signature over the patch list and the folder list, and
 * checks it with OpenSSL's Ed25519. judge() ties the steps together: parse() the text, compare the
 * key id, verify() the signature, and only then look at the expiry. verify() rebuilds the signed
 * bytes with signedMessage(), so the serial and expiry from the text are covered along with both
 * lists. Whether an expiry is present selects the format throughout: the first line, the expires
 * line and the message prefix.
 */
#include "verify/listsignature.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "files/hexdigits.h"
#include "verify/opensslpointers.h"
#include "verify/sha256stream.h"

namespace {

// Part of every signed message, so that a signature made for anything else
// with the same key never passes as one over patch lists, and a later format
// cannot be confused with this one.
constexpr std::string_view messagePrefix("corvan2-patch-lists-v1\0", 23);
// The length is given because the closing NUL is part of the prefix; without it the view would end
// before the NUL.
constexpr std::string_view expiringMessagePrefix("corvan2-patch-lists-v2\0", 23);
constexpr std::string_view firstLine = "corvan2-patch-signature 1";
constexpr std::string_view expiringFirstLine = "corvan2-patch-signature 2";
// Also bounds the expiry, which is read by the same parser.
constexpr std::uint64_t largestSerial = 9223372036854775807ULL; // 2^63 - 1
constexpr std::size_t signatureSize = 64;
constexpr std::size_t keyIdSize = 8;

// The 32 digest bytes.
std::string sha256(std::string_view data)
{
    Sha256Stream hash;
    hash.add(data);
    std::string digest(32, '\0');
    hash.digestInto(reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

// Lowercase only: one text per value.
bool fromHex(std::string_view text, std::size_t byteCount, std::string *bytes)
{
    // Checked first, so that exactly byteCount bytes are decoded: a key id of 8 bytes needs 16
    // digits.
    if (text.size() != byteCount * 2)
        return false;
    bytes->assign(byteCount, '\0');
    return bytesFromHex(text, reinterpret_cast<unsigned char *>(bytes->data()), byteCount);
}

// The next LF-ended line, which must start with the given word and a blank.
bool takeField(std::string_view *text, std::string_view word, std::string_view *value)
{
    const std::size_t end = text->find('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = text->substr(0, end);
    text->remove_prefix(end + 1);
    // The line must be longer than the word, or line[word.size()] would lie past its end. The line
    // is consumed even when it does not match, so a caller cannot try another word on it.
    if (line.size() <= word.size() || line.compare(0, word.size(), word) != 0 ||
        line[word.size()] != ' ')
        return false;
    *value = line.substr(word.size() + 1);
    return true;
}

// Gives null for anything but a readable Ed25519 public key. The size limit also keeps the cast to
// int in range.
KeyPointer ed25519KeyFromPem(std::string_view pem)
{
    if (pem.empty() || pem.size() > 64 * 1024)
        return nullptr;
    // Reads straight from pem's memory without copying it, so pem must stay valid until the key is
    // read.
    BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    KeyPointer key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

} // namespace

// Checks the form only; whether the signature fits the lists is for verify() to say. *result is
// assigned only after every line has passed, so a refused text leaves it as it was.
bool ListSignature::parse(std::string_view text, ListSignature *result, std::string *error)
{
    const auto refuse = [error](const char *reason) {
        *error = reason;
        return false;
    };
    if (text.size() > maximumFileSize)
        return refuse("longer than any signature file");
    const std::size_t firstEnd = text.find('\n');
    const std::string_view header =
        firstEnd == std::string_view::npos ? text : text.substr(0, firstEnd);
    const bool expiring = header == expiringFirstLine;
    if (firstEnd == std::string_view::npos || (header != firstLine && !expiring)) {
        // The first 24 characters are everything before the version digit, so a file with version
        // 3 is reported as an unknown format rather than as some other kind of file.
        if (text.compare(0, 24, firstLine.substr(0, 24)) == 0)
            return refuse("a format version this patcher does not know");
        return refuse("not a patch list signature file");
    }
    text.remove_prefix(firstEnd + 1);

    std::string_view keyText;
    std::string_view serialText;
    std::string_view expiryText;
    std::string_view signatureText;
    ListSignature parsed;
    std::string keyBytes;
    if (!takeField(&text, "key", &keyText) || !fromHex(keyText, keyIdSize, &keyBytes))
        return refuse("the key line is missing or malformed");
    if (!takeField(&text, "serial", &serialText) || !parseSerial(serialText, &parsed.serial))
        return refuse("the serial line is missing or malformed");
    if (expiring) {
        std::uint64_t expiry = 0;
        // The same number form as the serial: one text per value.
        if (!takeField(&text, "expires", &expiryText) || !parseSerial(expiryText, &expiry))
            return refuse("the expires line is missing or malformed");
        parsed.expiry = expiry;
    }
    if (!takeField(&text, "ed25519", &signatureText) ||
        !fromHex(signatureText, signatureSize, &parsed.signature))
        return refuse("the signature line is missing or malformed");
    // The signature does not cover this text itself, so nothing extra is let through beside it.
    if (!text.empty())
        return refuse("text after the signature line");
    parsed.keyId = std::string(keyText);
    *result = std::move(parsed);
    return true;
}

bool ListSignature::parseSerial(std::string_view text, std::uint64_t *serial)
{
    // "0" is valid but "007" is not, which leaves one spelling for each number.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0'); // 19 digits fit in 64 bits
    }
    // 9223372036854775808 also has 19 digits and gets through the loop, but is refused here.
    if (value > largestSerial)
        return false;
    *serial = value;
    return true;
}

// Writes the lines in the order parse() takes them. keyId and signature are not checked here.
std::string ListSignature::text() const
{
    std::string text = std::string(expiry ? expiringFirstLine : firstLine) + "\nkey " + keyId +
                       "\nserial " + std::to_string(serial) + '\n';
    if (expiry)
        text += "expires " + std::to_string(*expiry) + '\n';
    return text + "ed25519 " + hexText(signature) + '\n';
}

// Each part after the prefix has a fixed size, so the parts need no separators: 95 bytes without
// an expiry, 103 with one. Signer and verifier must build this identically, byte for byte.
std::string ListSignature::signedMessage(std::uint64_t serial, std::optional<std::uint64_t> expiry,
                                         std::string_view patchList, std::string_view folderList)
{
    // The byte order is fixed so that every platform gets the same message: 258 becomes six zero
    // bytes, then 1 and 2.
    const auto appendBigEndian = [](std::string *to, std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            *to += static_cast<char>((value >> shift) & 0xff);
    };
    std::string message(expiry ? expiringMessagePrefix : messagePrefix);
    appendBigEndian(&message, serial);
    if (expiry)
        appendBigEndian(&message, *expiry);
    message += sha256(patchList);
    message += sha256(folderList);
    return message;
}

std::string ListSignature::keyIdOfRawKey(std::string_view rawPublicKey)
{
    // Eight bytes of the hash, thus 16 digits. They only name a key; the proof is left to
    // verify().
    return hexText(sha256(rawPublicKey).substr(0, keyIdSize));
}

std::string ListSignature::utcText(std::uint64_t secondsSince1970)
{
    // Days to a civil date (H. Hinnant, "chrono-compatible low-level date
    // algorithms"): no time zone and no thread-unsafe gmtime on any platform.
    const std::uint64_t days = secondsSince1970 / 86400;
    const std::uint64_t second = secondsSince1970 % 86400;
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year.
    // 951782400 seconds are 11016 days, which makes z 730484, era 4 and dayOfEra 146096.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t dayOfEra = z - era * 146097;
    // The corrections take out leap days before dividing: (146096 - 100 + 4 - 1) / 365 is 399, and
    // dayOfYear below becomes 365.
    const std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 365 gives shiftedMonth 11 and day 29.
    const std::uint64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::uint64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    // 10 and 11 are January and February, which belong to the next calendar year: 11 becomes month
    // 2, and the year is 399 + 1600 + 1, so the example ends as 2000-02-29.
    const std::uint64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(second / 3600),
                  static_cast<unsigned long long>(second / 60 % 60),
                  static_cast<unsigned long long>(second % 60));
    return text;
}

// An empty result means that the PEM text holds no usable Ed25519 key.
std::string ListSignature::keyIdOfPublicKey(std::string_view publicKeyPem)
{
    const KeyPointer key = ed25519KeyFromPem(publicKeyPem);
    if (!key)
        return std::string();
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1)
        return std::string();
    return keyIdOfRawKey(std::string_view(reinterpret_cast<const char *>(raw), size));
}

// Looks at neither keyId nor the clock; judge() does both. An object without a 64-byte signature,
// such as a default one, fails at once.
bool ListSignature::verify(std::string_view publicKeyPem, std::string_view patchList,
                           std::string_view folderList) const
{
    if (signature.size() != signatureSize)
        return false;
    const KeyPointer key = ed25519KeyFromPem(publicKeyPem);
    DigestContextPointer context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Built from this object's own serial and expiry, so changing either in the file breaks the
    // signature.
    const std::string message = signedMessage(serial, expiry, patchList, folderList);
    // Ed25519 hashes the message itself: no digest is named (nullptr).
    return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(
               context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
               message.size()) == 1;
}

ListSignature::Judgement ListSignature::judge(std::optional<std::string_view> signatureText,
                                              std::string_view publicKeyPem,
                                              std::string_view patchList,
                                              std::string_view folderList, std::uint64_t now,
                                              std::uint64_t clockMargin)
{
    using Outcome = Judgement::Outcome;
    Judgement judgement;
    if (!signatureText) {
        judgement.outcome = Outcome::Missing;
        return judgement;
    }
    if (!parse(*signatureText, &judgement.signature, &judgement.detail)) {
        judgement.outcome = Outcome::Broken;
        judgement.signature = ListSignature();
        return judgement;
    }
    const ListSignature &signature = judgement.signature;
    // Empty for an unusable key, while a parsed keyId has 16 digits: such a key therefore ends as
    // ForeignKey with an empty detail.
    const std::string trustedKeyId = keyIdOfPublicKey(publicKeyPem);
    // Compared before verifying, so that a different key is told apart from lists that do not
    // match.
    if (signature.keyId != trustedKeyId) {
        judgement.outcome = Outcome::ForeignKey;
        judgement.detail = trustedKeyId;
    } else if (!signature.verify(publicKeyPem, patchList, folderList)) {
        judgement.outcome = Outcome::Mismatch;
    } else if (signature.expiry && now > *signature.expiry &&
               now - *signature.expiry > clockMargin) {
        // Reached only once the signature has vouched for the expiry. Testing now > expiry first
        // keeps the unsigned difference from wrapping. With expiry 1000 and margin 300, 1300 still
        // passes and 1301 is expired.
        judgement.outcome = Outcome::Expired;
    }
    return judgement;
}
