#pragma once

#include <QString>
#include <QUrl>

/// The patcher's console lines, each format written here and nowhere else:
/// progress on the standard output, failures on the standard error. Every
/// line is flushed at once, so that the two streams keep their order when
/// both go to one pipe. Texts go out in the system's local 8-bit encoding.
class ConsoleWriter
{
public:
    static void downloading(const QUrl &url);
    static void succeeded();
    static void failed(const QString &reason);
    static void openProblem(const QString &localPath, const QUrl &url, const QString &reason);
    // The two-line redirect report; no second line when the answer named no place.
    static void redirected(const QUrl &request, int status, const QUrl &target);
    // A line of its own on the standard error, e.g. a check's notice.
    static void note(const QString &text);
    // A line of its own on the standard output, e.g. the patcher's restart.
    static void say(const QString &text);
    // A host that failed the lists, before the next one is asked.
    static void serverFailed(const QString &baseUrl, const QString &reason);
    // A file that came from a host other than the one its entry named.
    static void takenFrom(const QString &baseUrl);
};
