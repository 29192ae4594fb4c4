#include "workflow/listfilecleanup.h"

#include <filesystem>

#include "verify/listsignature.h"

namespace fs = std::filesystem;

ListFileCleanup::ListFileCleanup(bool withSignature)
    : withSignature(withSignature)
{}

bool ListFileCleanup::removeAll()
{
    return removeIfPresent("patchlist.txt") && removeIfPresent("folders.txt") &&
           (!withSignature || removeIfPresent(ListSignature::fileName));
}

bool ListFileCleanup::removeIfPresent(const char *fileName)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(fileName, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        failedOperation = "check";
        failedPath = QString::fromLocal8Bit(fileName);
        failedError = error;
        return false;
    }
    if (!fs::exists(status))
        return true;
    // A folder of that name is not a list file: it stays, and the run stops.
    // A link is removed itself, never followed, so a download cannot later
    // write through it.
    if (fs::is_directory(status))
        error = std::make_error_code(std::errc::is_a_directory);
    else
        fs::remove(fileName, error);
    if (error) {
        failedOperation = "remove";
        failedPath = QString::fromLocal8Bit(fileName);
        failedError = error;
        return false;
    }
    return true;
}

QString ListFileCleanup::errorString() const
{
    if (!failedOperation)
        return QString();
    return QStringLiteral("Cannot %1 '%2': %3 (system error %4)")
        .arg(QString::fromLatin1(failedOperation), failedPath,
             QString::fromLocal8Bit(failedError.message().c_str()))
        .arg(failedError.value());
}

QString ListFileCleanup::shortErrorString() const
{
    if (!failedOperation)
        return QString();
    // The system's error number fits no more: the console line and the
    // label's tool tip (errorString()) carry it.
    return QStringLiteral("Cannot %1 %2.").arg(QString::fromLatin1(failedOperation), failedPath);
}
