#pragma once

#include <QString>

// The patch server's root as compiled in (PATCH_SERVER_URL): an absolute
// http:// or https:// URL that ends in "/".
QString patchServerBaseUrl();
