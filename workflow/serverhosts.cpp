/*
 * Keeps the hosts without blanks or repeats, and an index that only moves forward, so a host once
 * left is not returned to.
 */
#include "workflow/serverhosts.h"

#include "serverurl/patchserverurl.h"
#include "workflow/listphase.h"

ServerHosts::ServerHosts(const QStringList &baseUrls)
    : hosts(baseUrls)
{
    hosts.removeAll(QString());
    hosts.removeDuplicates();
}

ServerHosts ServerHosts::compiledIn()
{
    return ServerHosts(QStringList{patchServerBaseUrl()} + patchServerMirrorUrls());
}

QString ServerHosts::current() const
{
    // An empty list gives an empty string here.
    return hosts.value(index);
}

bool ServerHosts::moveToNext()
{
    if (index + 1 >= hosts.size())
        return false;
    ++index;
    return true;
}

QStringList ServerHosts::listUrls(bool withSignature) const
{
    return ListPhase::listUrls(current(), withSignature);
}
