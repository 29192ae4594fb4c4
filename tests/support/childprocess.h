#pragma once

#include <QProcess>

/// A QProcess whose program dies with the test that started it (Linux: the
/// kernel sends it SIGTERM when its parent ends), so a test that crashes or
/// is killed on a timeout leaves no server holding a port behind.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};
