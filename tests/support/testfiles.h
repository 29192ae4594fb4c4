#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

// Files that tests lay out and read back. Header-only, so tests that link
// nothing but the library under test can use it too.

// Writes content to path, creating its folders; true when every byte landed.
inline bool writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file's whole content; empty when it is missing or unreadable.
inline QByteArray readTestFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below a folder, path -> bytes: folders as "path/" -> "", links
// as "-> target", so a changed, added or removed entry of any kind shows.
inline QMap<QString, QByteArray> folderSnapshot(const QString &folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink())
            entries.insert(entry.filePath(), "-> " + QFile::encodeName(entry.symLinkTarget()));
        else if (entry.isDir())
            entries.insert(entry.filePath() + QLatin1Char('/'), QByteArray());
        else
            entries.insert(entry.filePath(), readTestFile(entry.filePath()));
    }
    return entries;
}
