#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/testfiles.h"

// Runs the corvan2-patchkit binary of this build.
struct PatchkitRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline PatchkitRun runPatchkit(const QStringList &arguments)
{
    PatchkitRun run;
    QProcess process;
    process.start(QStringLiteral(PATCHKIT_PROGRAM), arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(240000)) {
        run.err = "could not run " PATCHKIT_PROGRAM ": " + process.errorString().toUtf8();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return run;
}

// Writes a file below root, creating its folders. The relative path is taken
// as raw bytes, so names that are not UTF-8 can be made too.
inline bool writeTreeFile(const QString &root, const QByteArray &relativePath,
                          const QByteArray &content)
{
    const std::filesystem::path path(QFile::encodeName(root).toStdString() + '/' +
                                     relativePath.toStdString());
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.constData(), content.size());
    return bool(out);
}

inline QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
