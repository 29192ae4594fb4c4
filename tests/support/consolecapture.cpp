#include "tests/support/consolecapture.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

int makeTempFile()
{
    char name[] = "/tmp/console-capture.XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
}

QByteArray readAllFrom(int fd)
{
    QByteArray text;
    if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0)
        return text;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
        text.append(block, int(n));
    return text;
}

} // namespace

ConsoleCapture::ConsoleCapture(Mode mode)
    : mode(mode)
{
    std::fflush(stdout);
    std::fflush(stderr);
    outFile = makeTempFile();
    errFile = mode == Merged ? outFile : makeTempFile();
    savedOut = dup(STDOUT_FILENO);
    savedErr = dup(STDERR_FILENO);
    if (outFile < 0 || errFile < 0 || savedOut < 0 || savedErr < 0)
        std::abort(); // a test that cannot see its output must not pass
    dup2(outFile, STDOUT_FILENO);
    dup2(errFile, STDERR_FILENO);
    capturing = true;
}

ConsoleCapture::~ConsoleCapture()
{
    stop();
    close(outFile);
    if (errFile != outFile)
        close(errFile);
}

void ConsoleCapture::stop()
{
    if (!capturing)
        return;
    capturing = false;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    outText = readAllFrom(outFile);
    if (mode == Separate)
        errText = readAllFrom(errFile);
}
