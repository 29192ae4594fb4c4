/*
 * Builds the icon from the bundle's .ico by resource path.
 */
#include "app/applicationicon.h"

QIcon ApplicationIcon::load()
{
    return QIcon(QStringLiteral(":/noprefix/default.ico"));
}
