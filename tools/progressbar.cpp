/*
 * Draws and redraws one status line on a terminal. start() sets the totals and draws the empty
 * state, update() overwrites the line, and finish() erases it; the destructor calls finish() too,
 * so the line does not outlive the object. When standard error is no terminal, update() returns at
 * once and nothing is ever drawn.
 */
#include "tools/progressbar.h"

#include <utility>

#include <unistd.h>

namespace {

constexpr int barWidth = 30;

double mebibytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

ProgressBar::ProgressBar(std::string label)
    : label(std::move(label))
    , shown(isatty(fileno(stderr)) == 1)
{}

void ProgressBar::start(std::uint64_t totalBytes, std::size_t totalFiles)
{
    this->totalBytes = totalBytes;
    this->totalFiles = totalFiles;
    update(0, 0);
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::update(std::uint64_t bytesDone, std::size_t filesDone)
{
    if (!shown)
        return;
    // With no bytes to count, files decide: one of three gives 0.333, ten marks and 33%. With
    // neither bytes nor files the bar is full, which also avoids dividing by zero.
    const double fraction = totalBytes == 0
                                ? (totalFiles == 0 ? 1.0 : double(filesDone) / double(totalFiles))
                                : double(bytesDone) / double(totalBytes);
    const int filled = static_cast<int>(fraction * barWidth + 0.5);
    std::string bar(static_cast<std::size_t>(barWidth), ' ');
    for (int i = 0; i < filled && i < barWidth; ++i)
        bar[static_cast<std::size_t>(i)] = '#';
    // \r and erase-to-end: a shorter line leaves nothing of the last one.
    std::fprintf(stream, "\r%s [%s] %3d%%  %.1f/%.1f MiB  %zu/%zu files\033[K", label.c_str(),
                 bar.c_str(), static_cast<int>(fraction * 100.0 + 0.5), mebibytes(bytesDone),
                 mebibytes(totalBytes), filesDone, totalFiles);
    std::fflush(stream);
    drawn = true;
}

void ProgressBar::finish()
{
    // Makes a second call harmless, such as the destructor's after an explicit finish().
    if (!drawn)
        return;
    std::fputs("\r\033[K", stream);
    std::fflush(stream);
    drawn = false;
}
