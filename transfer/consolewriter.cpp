/*
 * Formats download and patch events as text lines and writes them through printLine, the one
 * function that touches the streams. Calls share no state, so they need no order. Each Qt string
 * is first turned into a byte array, a temporary that lives until the end of the full expression,
 * so its pointer holds while printLine runs.
 */
#include "transfer/consolewriter.h"

#include <cstdarg>
#include <cstdio>

namespace {

void printLine(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

} // namespace

void ConsoleWriter::downloading(const QUrl &url)
{
    // The encoded form is plain ASCII with percent escapes, so it needs no local 8-bit conversion.
    printLine(stdout, "Downloading %s...\n", url.toEncoded().constData());
}

void ConsoleWriter::succeeded()
{
    printLine(stdout, "Succeeded.\n");
}

void ConsoleWriter::failed(const QString &reason)
{
    printLine(stderr, "Failed: %s\n", reason.toLocal8Bit().constData());
}

void ConsoleWriter::openProblem(const QString &localPath, const QUrl &url, const QString &reason)
{
    printLine(stderr, "Problem opening save file '%s' for download '%s': %s\n",
              localPath.toLocal8Bit().constData(), url.toEncoded().constData(),
              reason.toLocal8Bit().constData());
}

void ConsoleWriter::redirected(const QUrl &request, int status, const QUrl &target)
{
    // toDisplayString() leaves out a password held in the URL.
    printLine(stderr, "Request: %s was redirected with code: %d\n",
              request.toDisplayString().toLocal8Bit().constData(), status);
    // Qt sets an empty target for an answer without Location; that would be
    // reported as a redirect to the request itself.
    if (target.isEmpty())
        return;
    // A relative target is completed from the request: "b.zip" answered for a request path of
    // /x/a.zip gives /x/b.zip.
    const QUrl resolved = target.isRelative() ? request.resolved(target) : target;
    printLine(stderr, "Redirected to: %s\n", resolved.toDisplayString().toLocal8Bit().constData());
}

void ConsoleWriter::note(const QString &text)
{
    // The text is an argument and not the format, so a percent sign in it is printed as it stands.
    printLine(stderr, "%s\n", text.toLocal8Bit().constData());
}

void ConsoleWriter::say(const QString &text)
{
    printLine(stdout, "%s\n", text.toLocal8Bit().constData());
}

void ConsoleWriter::serverFailed(const QString &baseUrl, const QString &reason)
{
    printLine(stderr, "Patch server %s failed: %s\n", baseUrl.toLocal8Bit().constData(),
              reason.toLocal8Bit().constData());
}

void ConsoleWriter::takenFrom(const QString &baseUrl)
{
    printLine(stdout, "Taken from mirror %s\n", baseUrl.toLocal8Bit().constData());
}
