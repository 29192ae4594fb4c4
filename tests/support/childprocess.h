#pragma once

#include <QProcess>

/// A QProcess whose program dies with the test that started it (Linux: the
/// kernel sends it SIGTERM when its parent ends), so a test that crashes or
/// is killed on a timeout leaves no server holding a port behind.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject *parent = nullptr);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    // Qt 6 has no such hook; it takes a modifier function instead.
    void setupChildProcess() override;
#endif
};
