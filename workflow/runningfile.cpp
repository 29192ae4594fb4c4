/*
 * Moves a file out of the way under a name holding this process's id, and remembers that name in
 * aside until rollBack() uses it. Outside Windows prepare() changes nothing, so aside stays empty
 * and rollBack() returns at once.
 */
#include "workflow/runningfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

RunningFile::RunningFile(const QString &path)
    : path(path)
{}

QString RunningFile::asideNameFor(const QString &path, qint64 pid)
{
    return path + QStringLiteral(".old-") + QString::number(pid);
}

bool RunningFile::prepare()
{
#ifdef Q_OS_WIN
    if (!QFileInfo::exists(path))
        return true;
    const QString target = asideNameFor(path, QCoreApplication::applicationPid());
    // QFile::rename does not overwrite, so a leftover of an earlier process with the same id would
    // block the move.
    QFile::remove(target);
    if (!QFile::rename(path, target)) {
        error = QStringLiteral("cannot set %1 aside: %2").arg(path, QFile(path).errorString());
        return false;
    }
    aside = target;
#endif
    return true;
}

void RunningFile::rollBack()
{
    if (aside.isEmpty())
        return;
    // A file already at path is kept; the aside copy then waits for removeLeftovers().
    if (!QFileInfo::exists(path))
        QFile::rename(aside, path);
    aside.clear();
}

void RunningFile::removeLeftovers(const QString &path)
{
    const QFileInfo file(path);
    // Escaped and anchored, so for "a.exe" the name "a.exe.old-42" matches but "a.exe.old-42.txt"
    // does not.
    const QRegularExpression ours(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(file.fileName()) + QStringLiteral("\\.old-[0-9]+")));
    const QDir folder = file.absoluteDir();
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (ours.match(name).hasMatch())
            QFile::remove(folder.filePath(name)); // a running one stays until later
    }
}
