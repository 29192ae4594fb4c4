#include "workflow/programlauncher.h"

#include <QDir>
#include <QProcess>

QString ProgramLauncher::resolvedProgram(const QString &programName)
{
#ifdef Q_OS_WIN
    return programName;
#else
    // Only the installation's own program, never one found through PATH.
    return QDir::current().absoluteFilePath(programName);
#endif
}

void ProgramLauncher::startDetached(const QString &programName)
{
    QProcess::startDetached(resolvedProgram(programName), QStringList());
}
