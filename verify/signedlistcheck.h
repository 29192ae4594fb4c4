#pragma once

#include <cstdint>
#include <string>

/// Decides whether the downloaded patchlist.txt and folders.txt in the
/// current directory may be used, in builds that carry a public key: their
/// signature file must be there, well formed, made by that key over exactly
/// these bytes, and its serial must not be lower than the one the
/// installation has accepted before. A set that passes raises the recorded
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
        Older,        // valid, with a serial below the installed one
        RecordFailed, // valid, but the new serial could not be recorded
    };

    explicit SignedListCheck(std::string publicKeyPem);

    bool run();

    Outcome outcome() const { return result; }
    std::uint64_t serial() const { return listSerial; }
    std::string errorString() const;    // the console's reason, after "Failed: "
    std::string playerSentence() const; // one sentence for the activity label
    // A console line worth printing whatever the outcome (no installed
    // version can be read), or empty.
    std::string notice() const { return note; }

private:
    bool refuse(Outcome why, std::string reasonDetail = std::string()); // always false

    std::string publicKeyPem;
    Outcome result = Outcome::Accepted;
    std::uint64_t listSerial = 0;
    std::string detail;
    std::string note;
};
