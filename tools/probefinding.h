#pragma once

#include <QString>

/// One line of `corvan2-patchkit probe`: what one check found on one host,
/// in the words of what it means for players.
struct ProbeFinding
{
    enum class Severity {
        Ok,
        Warning, // players still get the set right and by its changed bytes
        Problem, // they don't: a file fails, or costs more than its changed bytes
    };

    Severity severity = Severity::Ok;
    QString check; // a short name that stays the same, e.g. "ranges"
    QString host;  // empty: the patch server itself; else a mirror's URL
    QString text;

    QString line() const
    {
        static const char *const words[] = {"ok", "warning", "problem"};
        QString text = QString::fromLatin1(words[int(severity)]) + QLatin1Char(' ') + check;
        if (!host.isEmpty())
            text += QStringLiteral(" (mirror %1)").arg(host);
        return text + QStringLiteral(": ") + this->text;
    }
};
