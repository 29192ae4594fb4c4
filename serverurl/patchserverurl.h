#pragma once

#include <QString>
#include <QStringList>

// The patch server's root: an absolute http:// or https:// URL that ends in
// "/". Declared here for every layer; defined by the one URL library that the
// executable or test links (serverurl/CMakeLists.txt).
QString patchServerBaseUrl();

// Further roots of the same form that serve the same set, asked in this order
// when the patch server fails; empty when the build names none.
QStringList patchServerMirrorUrls();
