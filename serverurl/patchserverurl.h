#pragma once

#include <QString>

// The patch server's root: an absolute http:// or https:// URL that ends in
// "/". Declared here for every layer; defined by the one URL library that the
// executable or test links (serverurl/CMakeLists.txt).
QString patchServerBaseUrl();
