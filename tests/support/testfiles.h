#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <cstdint>
#include <random>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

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

// The same bytes for the same seed on every machine: content whose changes
// the tests place themselves. Eight bytes a draw, little-endian: the tests
// make many MiB of it, and the -O0 builds compile this with the tests.
inline QByteArray randomBytes(int size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    char *out = bytes.data();
    for (int i = 0; i < size; i += 8) {
        std::uint64_t draw = random();
        for (int k = i; k < i + 8 && k < size; ++k, draw >>= 8)
            out[k] = char(draw & 0xff);
    }
    return bytes;
}

// The digest text of a list line: 64 lowercase hexadecimal digits.
inline QByteArray sha256Hex(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// That of an empty file.
inline const QByteArray emptyDigest =
    QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

inline bool isRegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    // No lstat; the test programs built for Windows read no FIFOs or devices.
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
#else
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
#endif
}

// Everything below a folder, path -> bytes: folders as "path/" -> "", links
// as "-> target", other special files by their kind only (opening a FIFO
// would block), so a changed, added or removed entry of any kind shows.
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
        else if (isRegularFile(entry.filePath()))
            entries.insert(entry.filePath(), readTestFile(entry.filePath()));
        else
            entries.insert(entry.filePath(), "(not a regular file)");
    }
    return entries;
}
