#include "serverurl/patchserverurl.h"

QString patchServerBaseUrl()
{
    return QStringLiteral(PATCH_SERVER_URL);
}
