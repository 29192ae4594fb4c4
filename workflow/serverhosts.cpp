#include "workflow/serverhosts.h"

#include "serverurl/patchserverurl.h"
#include "verify/listsignature.h"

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
    const QString base = current();
    QStringList urls{base + QStringLiteral("patchlist.txt"), base + QStringLiteral("folders.txt")};
    if (withSignature)
        urls << base + QLatin1String(ListSignature::fileName);
    return urls;
}
