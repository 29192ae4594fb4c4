#include "serverurl/patchserverurl.h"

QString patchServerBaseUrl()
{
    return QStringLiteral(PATCH_SERVER_URL);
}

QStringList patchServerMirrorUrls()
{
    // An empty setting may reach the compiler as no text at all.
    return QString::fromUtf8("" PATCH_MIRROR_URLS).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}
