#pragma once

#include <QString>

/// Starts a program of the installation detached, with no arguments, in the
/// current directory. Windows looks a bare name up in the current directory;
/// elsewhere a bare name would be searched in PATH, so it is made explicit.
/// A program that cannot be started is not reported.
class ProgramLauncher
{
public:
    static void startDetached(const QString &programName);
    static QString resolvedProgram(const QString &programName);
};
