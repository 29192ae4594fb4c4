#include "tests/support/consolecapture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define PATCHER_SANITIZER_REPORTS 1
#endif

namespace {

// A sanitizer's report ends the process, often while a test captures the
// console: written into the capture it would die with it, and the test would
// end without a word. Reports go to the real stderr, kept once.
void keepSanitizerReportsVisible()
{
#ifdef PATCHER_SANITIZER_REPORTS
    static const int realStderr = dup(STDERR_FILENO);
    if (realStderr >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(realStderr)));
#endif
}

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
    keepSanitizerReportsVisible();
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
