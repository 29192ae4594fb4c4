#pragma once

#include <cstdint>
#include <string>

/// Decides whether the downloaded patchlist.txt and folders.txt in the
/// current directory may be used, in builds that carry a public key: their
/// signature file must be there, well formed, made by that key over exactly
/// these bytes, not expired (version 2 files), and its serial must not be
/// lower than the one the installation has accepted before. A set that passes raises the recorded
/// serial; one that fails leaves the installation as it was.
class SignedListCheck
{
public:
    enum class Outcome {
        Accepted,
        Missing,      // no signature file
        Broken,       // not a signature file this patcher can read
        ForeignKey,   // made by another key
        Mismatch,     // this key's id, but not a valid signature over these lists
        Expired,      // valid, but past its expiry by more than clockMargin
        Older,        // valid, with a serial below the installed one
        RecordFailed, // valid, but the new serial could not be recorded
    };

    // How far past its expiry a set is still taken. Clocks are wrong most
    // often by a time zone (a clock set to local time read as UTC: up to
    // 14 hours), then by drift; a day covers both, and a mirror that froze
    // its set is still caught a day later.
    static constexpr std::uint64_t clockMargin = 24 * 60 * 60;

    explicit SignedListCheck(std::string publicKeyPem);

    bool run();

    Outcome outcome() const { return result; }
    std::uint64_t serial() const { return listSerial; }
    std::string errorString() const;    // the console's reason, after "Failed: "
    std::string playerSentence() const; // one sentence for the activity label
    static std::string playerSentenceFor(Outcome outcome);
    // A console line worth printing whatever the outcome (no installed
    // version can be read), or empty.
    std::string notice() const { return note; }

private:
    bool refuse(Outcome why, std::string reasonDetail = std::string()); // always false

    std::string publicKeyPem;
    Outcome result = Outcome::Accepted;
    std::uint64_t listSerial = 0;
    std::uint64_t expiry = 0;
    std::uint64_t checkedAt = 0;
    std::string detail;
    std::string note;
};
