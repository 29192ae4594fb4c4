/*
 * Tallies failures by host name; an empty name is never counted, so never skipped.
 */
#include "transfer/hostfailures.h"

void HostFailures::count(const QString &host)
{
    if (!host.isEmpty())
        failures[host] += 1;
}

bool HostFailures::skipped(const QString &host) const
{
    return failures.value(host) >= skipAfter;
}
