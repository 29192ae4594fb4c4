#pragma once

#include <QByteArray>

/// Redirects the process's standard output and error (file descriptors 1 and
/// 2, so printf and std::cout alike) into temporary files until stop() or the
/// destructor, and gives back what was written. Merged sends both streams to
/// one file, which shows the order of lines across the two streams.
///
/// Test frameworks print to the same streams: check results after stop().
class ConsoleCapture
{
public:
    enum Mode { Separate, Merged };

    explicit ConsoleCapture(Mode mode = Separate);
    ~ConsoleCapture();

    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // Restores both streams; the captured text stays readable.
    void stop();

    // Everything written to standard output (Merged: to either stream).
    QByteArray out() const { return outText; }
    // Everything written to standard error (Merged: empty).
    QByteArray err() const { return errText; }

private:
    Mode mode;
    bool capturing = false;
    int savedOut = -1;
    int savedErr = -1;
    int outFile = -1;
    int errFile = -1;
    QByteArray outText;
    QByteArray errText;
};
