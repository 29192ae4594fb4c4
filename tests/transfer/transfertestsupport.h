#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QObject>
#include <QStringList>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

#include "files/replacementfile.h"
#include "tests/support/testfiles.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"

// Where a download of `name` is written before it is moved in place.
inline QString partOf(const QString &name)
{
    return QString::fromStdString(ReplacementFile::temporaryPathFor(name.toStdString()));
}

// Just above the 8 MiB a file needs before it is patched from its installed
// version.
constexpr int deltaPackSize = 9 * 1024 * 1024;

// Every signal of a downloader as one text line, in emission order:
//   finished  label(patchlist.txt)  progress(10,20)  total(1)  start  end(100,100)
// A progress report with a rate is "progress(r,t)"; the drained patch
// downloader's report without one is "end(100,100)". The rate texts are kept
// apart in rates.
class SignalLog : public QObject
{
public:
    void watch(DownloadFile *downloader)
    {
        connect(downloader, &DownloadFile::finished, this, [this] { add("finished"); });
        connect(downloader, &DownloadFile::updateProgress, this, &SignalLog::progress);
        connect(downloader, &DownloadFile::updateProgressLabel, this, &SignalLog::label);
        connect(downloader, &DownloadFile::activateStartButton, this, [this] { add("start"); });
    }

    void watch(DownloadManager *downloader)
    {
        connect(downloader, &DownloadManager::finished, this, [this] { add("finished"); });
        connect(downloader, &DownloadManager::activateStartButton, this, [this] { add("start"); });
        connect(downloader, &DownloadManager::updateTotalProgress, this,
                [this](int n) { add(QStringLiteral("total(%1)").arg(n)); });
        connect(downloader, &DownloadManager::updateProgress, this, &SignalLog::progress);
        connect(downloader, &DownloadManager::updateProgressLabel, this, &SignalLog::label);
    }

    // The lines without the progress reports of transfers in flight.
    QStringList milestones() const
    {
        QStringList kept;
        for (const QString &line : lines)
            if (!line.startsWith(QLatin1String("progress(")))
                kept.append(line);
        return kept;
    }

    int count(const QString &line) const { return lines.count(line); }

    // Waits until the downloader has emitted `line` (e.g. "finished") n times.
    bool waitFor(const QString &line, int n = 1, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&] { return count(line) >= n; }, timeoutMs);
    }

    QStringList lines;
    QStringList rates;
    qint64 lastTotal = 0;
    qint64 lastReceived = 0;

private:
    void add(const QString &line) { lines.append(line); }
    void label(const QString &text) { add(QStringLiteral("label(%1)").arg(text)); }
    void progress(qint64 received, qint64 total, const QString &rate)
    {
        if (rate.isEmpty()) {
            add(QStringLiteral("end(%1,%2)").arg(received).arg(total));
            return;
        }
        rates.append(rate);
        lastReceived = received;
        lastTotal = total;
        add(QStringLiteral("progress(%1,%2)").arg(received).arg(total));
    }
};

// Empties the current directory (each test's own temporary one), so that no
// file of an earlier test can pass for one this test should have made.
inline void clearCurrentDirectory()
{
    const QFileInfoList entries = QDir::current().entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

// Bytes that differ from file to file and from position to position, so that
// a shifted, cut or swapped body shows.
inline QByteArray patternBytes(int size, int seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// A class's own methods in index order, as "signal name(type,type)" or
// "private slot name(type name,type name)": the parameter names that the
// meta-object carries, if any, are part of it.
inline QStringList ownMethods(const QMetaObject &meta)
{
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QString kind;
        if (method.methodType() == QMetaMethod::Signal)
            kind = QStringLiteral("signal");
        else if (method.methodType() == QMetaMethod::Slot)
            kind = method.access() == QMetaMethod::Private ? QStringLiteral("private slot")
                                                           : QStringLiteral("slot");
        else
            kind = QStringLiteral("method");
        QStringList parameters;
        for (int p = 0; p < method.parameterCount(); ++p) {
            const QByteArray name = method.parameterNames().at(p);
            parameters.append(QString::fromLatin1(method.parameterTypes().at(p)) +
                              (name.isEmpty() ? QString() : QLatin1Char(' ') + name));
        }
        methods.append(kind + QLatin1Char(' ') + QString::fromLatin1(method.name()) +
                       QLatin1Char('(') + parameters.join(QLatin1Char(',')) + QLatin1Char(')'));
    }
    return methods;
}

// moc records qint64, a typedef, under its built-in name.
inline QStringList normalizedMethods(QStringList methods)
{
    return methods.replaceInStrings(QStringLiteral("qint64"), QStringLiteral("qlonglong"));
}

// Makes every write past `bytes` fail with EFBIG ("File too large") for as
// long as it lives: a full disk's failure without filling a disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit limited = old;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old;
};
