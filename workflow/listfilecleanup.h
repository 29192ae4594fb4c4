#pragma once

#include <QString>

#include <system_error>

/// Removes the two list files of a patch run from the current directory.
/// A file that is not there is no failure; any other failed existence check
/// or removal stops the cleanup and is kept with its operation, path and
/// system error so the caller can report it.
class ListFileCleanup
{
public:
    bool removeAll();

    QString errorString() const;      // one line for the console
    QString shortErrorString() const; // short enough for the window's activity label

private:
    bool removeIfPresent(const char *fileName);

    const char *failedOperation = nullptr;
    QString failedPath;
    std::error_code failedError;
};
