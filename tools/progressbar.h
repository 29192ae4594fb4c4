#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

/// A one-line progress bar on the standard error stream, drawn only when that
/// stream is a terminal, so that logs and pipes get no control characters.
class ProgressBar
{
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar();

    void start(std::uint64_t totalBytes, std::size_t totalFiles);
    void update(std::uint64_t bytesDone, std::size_t filesDone);
    // Clears the line; the next output starts on a clean line.
    void finish();

    bool isShown() const { return shown; }

private:
    std::string label;
    std::uint64_t totalBytes = 0;
    std::size_t totalFiles = 0;
    std::FILE *stream = stderr;
    bool shown = false;
    bool drawn = false;
};
