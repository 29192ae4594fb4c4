/*
 * Gives the child one step to run before exec, through a modifier function on Qt 6 and an
 * overridden virtual on Qt 5.
 */
#include "tests/support/childprocess.h"

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

// Runs in the child between fork and exec.
void dieWithParent()
{
#ifdef Q_OS_LINUX
    // The setting survives exec, so it still holds in the started program.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

} // namespace

ChildProcess::ChildProcess(QObject *parent)
    : QProcess(parent)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier(dieWithParent);
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void ChildProcess::setupChildProcess()
{
    dieWithParent();
}
#endif
