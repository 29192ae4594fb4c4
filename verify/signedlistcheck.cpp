/*
 * Decides whether the patch lists in the current directory may be used. run() reads the signature
 * file and both lists, has ListSignature judge them against the public key and the clock, and then
 * compares the serial with the one recorded as installed. It leaves the outcome, with its detail,
 * serial and times, in members that errorString() and playerSentence() turn into text, so these
 * describe the latest run.
 */
#include "verify/signedlistcheck.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "verify/installedserial.h"
#include "verify/listreader.h"
#include "verify/listsignature.h"

namespace fs = std::filesystem;

namespace {

// At most limit + 1 bytes: enough to tell an oversized file from a fitting one.
bool readSmallFile(const char *name, std::size_t limit, std::string *text)
{
    std::error_code error;
    // Folders and devices are refused before opening; a link to a regular file is accepted, since
    // status() follows it.
    if (!fs::is_regular_file(fs::status(name, error)) || error)
        return false;
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    text->resize(limit + 1);
    in.read(&(*text)[0], static_cast<std::streamsize>(text->size()));
    // A file shorter than the buffer ends the read early; gcount() tells how many bytes really
    // came.
    text->resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

} // namespace

SignedListCheck::SignedListCheck(std::string publicKeyPem)
    : publicKeyPem(std::move(publicKeyPem))
{}

// Returns false so that run() can refuse in one statement. What the detail means depends on the
// outcome: an error text, the key ids or the installed serial.
bool SignedListCheck::refuse(Outcome why, std::string reasonDetail)
{
    result = why;
    detail = std::move(reasonDetail);
    return false;
}

// True only when the signature is valid and the serial is not older than the installed one and is
// on record.
bool SignedListCheck::run()
{
    using Judged = ListSignature::Judgement::Outcome;
    std::string signatureText;
    // A signature file that cannot be read is handled like one that is absent.
    const bool present =
        readSmallFile(ListSignature::fileName, ListSignature::maximumFileSize, &signatureText);
    const std::time_t now = std::time(nullptr);
    // time() gives -1 on failure, which would become a huge unsigned number; 0 is used instead.
    checkedAt = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    const ListSignature::Judgement judgement = ListSignature::judge(
        present ? std::optional<std::string_view>(signatureText) : std::nullopt, publicKeyPem,
        ListReader::readWholeFile("patchlist.txt"), ListReader::readWholeFile("folders.txt"),
        checkedAt, clockMargin);
    const ListSignature &signature = judgement.signature;
    // Set before any refusal, because errorString() names the serial and the expiry of refused
    // lists.
    listSerial = signature.serial;
    expiry = signature.expiry.value_or(0);
    // The outcomes before the serial is recorded: an expired set must not
    // raise it.
    switch (judgement.outcome) {
    case Judged::Valid:
        break;
    case Judged::Missing:
        return refuse(Outcome::Missing);
    case Judged::Broken:
        return refuse(Outcome::Broken, judgement.detail);
    case Judged::ForeignKey:
        return refuse(Outcome::ForeignKey,
                      "key " + signature.keyId + ", this patcher trusts key " + judgement.detail);
    case Judged::Mismatch:
        return refuse(Outcome::Mismatch);
    case Judged::Expired:
        return refuse(Outcome::Expired);
    }

    const InstalledSerial::State installed = InstalledSerial::readState();
    // Unreadable records do not refuse the lists; they only leave a note, and the checks go on.
    if (installed.unreadable)
        note = std::string(InstalledSerial::fileName) + " and " + InstalledSerial::copyFileName +
               " cannot be read: the installed version is unknown, so any validly signed set "
               "is taken";
    // With serial 7 installed, 6 is refused, 7 passes, and 8 passes once it is recorded.
    if (signature.serial < installed.serial)
        return refuse(Outcome::Older, std::to_string(installed.serial));
    // The same set comes again at every start: an equal serial passes, and
    // its records stay as they are unless one of them was lost.
    if (signature.serial > installed.serial || !installed.intact) {
        std::string writeError;
        // Recorded before the lists are accepted: otherwise an older set could pass at a later
        // start.
        if (!InstalledSerial::write(signature.serial, &writeError))
            return refuse(Outcome::RecordFailed, writeError);
    }
    result = Outcome::Accepted;
    return true;
}

std::string SignedListCheck::errorString() const
{
    const std::string file = ListSignature::fileName;
    switch (result) {
    case Outcome::Accepted:
        return std::string();
    case Outcome::Missing:
        return file + " is missing; the patch lists are not signed";
    case Outcome::Broken:
        return file + " is broken: " + detail;
    case Outcome::ForeignKey:
        return file + " was made by another key (" + detail + ")";
    case Outcome::Mismatch:
        return "the signature in " + file + " does not match patchlist.txt and folders.txt";
    case Outcome::Expired:
        return "the patch lists expired at " + ListSignature::utcText(expiry) +
               ", and this computer's clock says " + ListSignature::utcText(checkedAt);
    case Outcome::Older:
        // listSerial is the refused set's serial, while detail holds the installed one.
        return "the patch lists (serial " + std::to_string(listSerial) +
               ") are older than the installed version (serial " + detail + ")";
    case Outcome::RecordFailed:
        return "cannot record the installed version: " + detail;
    }
    return std::string();
}

std::string SignedListCheck::playerSentence() const
{
    return playerSentenceFor(result);
}

// Depends on the outcome alone, so it needs no object and leaves out serials, key ids and system
// errors, which errorString() gives.
std::string SignedListCheck::playerSentenceFor(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Accepted:
        return std::string();
    case Outcome::Missing:
        return "The patch list is not signed.";
    case Outcome::Broken:
        return "The patch list signature is broken.";
    case Outcome::ForeignKey:
        return "Lists signed by an unknown key.";
    case Outcome::Mismatch:
        return "The patch list signature is invalid.";
    case Outcome::Expired:
        return "The patch lists have expired.";
    case Outcome::Older:
        return "Server version is older than yours.";
    case Outcome::RecordFailed:
        return "Cannot record the installed version.";
    }
    return std::string();
}
