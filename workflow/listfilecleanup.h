#pragma once

#include <QString>

#include <system_error>

/// Removes the list files of a patch run from the current directory: the two
/// lists, and in builds with a key their signature file too.
/// A file that is not there is no failure; any other failed existence check
/// or removal stops the cleanup and is kept with its operation, path and
/// system error so the caller can report it.
class ListFileCleanup
{
public:
    explicit ListFileCleanup(bool withSignature = false);

    bool removeAll();

    QString errorString() const;      // one line for the console
    QString shortErrorString() const; // fits the window's activity label

private:
    bool removeIfPresent(const char *fileName);

    bool withSignature = false;
    const char *failedOperation = nullptr;
    QString failedPath;
    std::error_code failedError;
};
