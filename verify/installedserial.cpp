#include "verify/installedserial.h"

#include <filesystem>
#include <system_error>

#include <QByteArray>
#include <QFile>

#include "verify/listreader.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *newFileName = "patchlist.serial.new";

} // namespace

std::uint64_t InstalledSerial::read()
{
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(fileName, error)) || error)
        return 0;
    std::string text = ListReader::readWholeFile(fileName);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty() || text.size() > 19)
        return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool InstalledSerial::write(std::uint64_t serial, std::string *error)
{
    std::error_code fsError;
    // Left over from an interrupted run; removing a link removes the link.
    fs::remove(newFileName, fsError);

    QFile file(QString::fromLatin1(newFileName));
    // NewOnly: the system creates the file or fails; it never opens an
    // existing one or follows a link planted under that name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error =
            "cannot create " + std::string(newFileName) + ": " + file.errorString().toStdString();
        return false;
    }
    const QByteArray text = QByteArray::number(static_cast<qulonglong>(serial)) + '\n';
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        *error =
            "cannot write " + std::string(newFileName) + ": " + file.errorString().toStdString();
        file.remove();
        return false;
    }
    fs::rename(newFileName, fileName, fsError);
    if (fsError) {
        *error = "cannot replace " + std::string(fileName) + ": " + fsError.message();
        fs::remove(newFileName, fsError);
        return false;
    }
    return true;
}
