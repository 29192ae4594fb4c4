// Precompiled for every test executable (tests/CMakeLists.txt): the Qt
// headers that nearly every test source includes, as far as the executable
// links their module.
#include <QtCore>
#include <QtTest>
#if __has_include(<QtNetwork>)
#include <QtNetwork>
#endif
#ifdef PATCHER_TEST_GUI
#include <QtWidgets>
#endif
