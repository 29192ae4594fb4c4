#pragma once

#include <QString>
#include <QStringList>

#include "workflow/runverdict.h"

// A verdict as one line, every field that is set, so that a row of a table
// states the whole verdict and a failing one shows what differs.
inline QString runVerdictText(const RunVerdict &verdict)
{
    QStringList parts{verdict.goesOn ? QStringLiteral("goes on") : QStringLiteral("stops")};
    if (!verdict.consoleLine.isEmpty())
        parts << QStringLiteral("Failed: ") + verdict.consoleLine;
    if (verdict.removesLists)
        parts << QStringLiteral("lists removed");
    if (!verdict.failedHost.isEmpty())
        parts << QStringLiteral("host failed: ") + verdict.failedHost;
    if (verdict.nextHost)
        parts << QStringLiteral("next host");
    if (!verdict.sentence.isEmpty())
        parts << QStringLiteral("sentence: ") + verdict.sentence;
    if (!verdict.details.isEmpty())
        parts << QStringLiteral("details: ") + verdict.details;
    // START's place matters only where the run ends.
    const bool ends = !verdict.goesOn && !verdict.nextHost;
    switch (verdict.button) {
    case RunVerdict::Button::Retry:
        if (ends)
            parts << QStringLiteral("RETRY");
        break;
    case RunVerdict::Button::Disabled:
        parts << QStringLiteral("START disabled");
        break;
    case RunVerdict::Button::PlayInstalled:
        parts << QStringLiteral("START plays");
        break;
    }
    if (!verdict.playLine.isEmpty())
        parts << QStringLiteral("said: ") + verdict.playLine;
    return parts.join(QStringLiteral(" | "));
}
