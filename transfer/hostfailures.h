#pragma once

#include <QHash>
#include <QString>

/// The files each host failed for good in one run. A host that failed three
/// is skipped for the rest of the run: a mirror that is down or behind would
/// otherwise cost every later file its tries.
class HostFailures
{
public:
    static constexpr int skipAfter = 3;

    void count(const QString &host);
    bool skipped(const QString &host) const;

private:
    QHash<QString, int> failures;
};
