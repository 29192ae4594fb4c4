/*
 * Stores one serial in two small text files and reads it back. readRecord() accepts only a regular
 * file holding a short decimal number, and writeRecord() swaps in a finished file by renaming.
 * readState() merges both records into one answer, while write() succeeds if either file could be
 * replaced.
 */
#include "verify/installedserial.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QByteArray>
#include <QFile>

#include "verify/listreader.h"

namespace fs = std::filesystem;

namespace {

// false when path holds no readable record; *present tells whether anything
// is there at all.
bool readRecord(const char *path, std::uint64_t *value, bool *present)
{
    std::error_code error;
    // Looks at a link itself, so a link counts as present but is not read.
    const fs::file_status status = fs::symlink_status(path, error);
    *present = !error && status.type() != fs::file_type::not_found;
    if (!fs::is_regular_file(status) || error)
        return false;
    std::string text = ListReader::readWholeFile(path);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // At most 19 digits, so the sum below cannot overflow 64 bits.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *value = number;
    return true;
}

bool writeRecord(const char *path, std::uint64_t serial, std::string *error)
{
    const std::string newFileName = std::string(path) + ".new";
    std::error_code fsError;
    // Left over from an interrupted run; removing a link removes the link.
    fs::remove(newFileName, fsError);

    QFile file(QString::fromStdString(newFileName));
    // NewOnly: the system creates the file or fails; it never opens an
    // existing one or follows a link planted under that name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = "cannot create " + newFileName + ": " + file.errorString().toStdString();
        return false;
    }
    const QByteArray text = QByteArray::number(static_cast<qulonglong>(serial)) + '\n';
    // Flushed here so that a full disk shows up before the old record is replaced.
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        *error = "cannot write " + newFileName + ": " + file.errorString().toStdString();
        file.remove();
        return false;
    }
    // Done last: until then the old record is untouched, and a failure leaves it in place.
    fs::rename(newFileName, path, fsError);
    if (fsError) {
        *error = "cannot replace " + std::string(path) + ": " + fsError.message();
        fs::remove(newFileName, fsError);
        return false;
    }
    return true;
}

} // namespace

InstalledSerial::State InstalledSerial::readState()
{
    State state;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool firstPresent = false;
    bool secondPresent = false;
    const bool firstRead = readRecord(fileName, &first, &firstPresent);
    const bool secondRead = readRecord(copyFileName, &second, &secondPresent);
    // If a run ends between the two writes, the records may hold 42 and 41: serial is then 42 and
    // intact is false.
    state.serial = std::max(firstRead ? first : 0, secondRead ? second : 0);
    state.intact = firstRead && secondRead && first == second;
    // Stays false when neither name exists, as in a new installation.
    state.unreadable = !firstRead && !secondRead && (firstPresent || secondPresent);
    return state;
}

bool InstalledSerial::write(std::uint64_t serial, std::string *error)
{
    std::string firstError;
    std::string secondError;
    const bool first = writeRecord(fileName, serial, &firstError);
    const bool second = writeRecord(copyFileName, serial, &secondError);
    // Filled even when one record was written and the result is true, so a caller can still report
    // the other.
    if (!first || !second)
        *error = !first ? firstError : secondError;
    return first || second;
}
