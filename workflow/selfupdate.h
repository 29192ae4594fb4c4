#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

class DownloadManager;
class PackedPatchList;
class RunningFile;

/// The patcher's own executable comes first: where it lies in the
/// installation and is listed, it is checked against patchlist.txt and, where
/// it differs, fetched before every other file. A process that replaced its
/// own file starts its successor (same arguments and working directory, plus
/// --after-update <pid>) and quits; the successor waits for it
/// (UpdateHandover) and runs the whole patch run. It never restarts again:
/// if its file still differs, it says so, fetches the file once more and
/// goes on.
class SelfUpdate : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *afterUpdateArgument = "--after-update";

    // The process whose update started this one (its id), or 0.
    static qint64 previousProcess(const QStringList &arguments);
    // The successor's arguments: these (the program's name not among them)
    // less any earlier --after-update pair, then ours naming pid.
    static QStringList restartArguments(const QStringList &arguments, qint64 pid);
    // The executable's local path (narrow encoding) relative to the
    // installation; empty when it is not inside it.
    static std::string installedPathOf(const QString &executable, const QString &installation);
    // The same, when the list names it; empty otherwise.
    static std::string listedPathOf(const QString &executable, const QString &installation,
                                    const PackedPatchList &list);

    // Removes the copies of this executable that earlier updates set aside.
    static void removeSetAsideCopies();

    // The executable is QCoreApplication::applicationFilePath(), taken now:
    // once its file is replaced, the name may no longer lead to it.
    SelfUpdate(const QString &baseUrl, qint64 previousProcess, QObject *parent = nullptr);
    ~SelfUpdate() override;

    // Reads patchlist.txt in the current directory: true when the executable
    // is listed and its file differs, so start() has something to fetch.
    bool needed();
    void start();

signals:
    // The fetch is over. restarting: the successor has been started and this
    // process must quit; otherwise the run goes on here.
    void finished(bool restarting);
    void progress(qint64, qint64, QString);

private:
    void fetched();
    bool restart();

    QString baseUrl;
    qint64 previous = 0;
    QString executable;
    QStringList arguments;
    QString workingDirectory;
    std::string localPath;
    std::string listedPath;
    DownloadManager *downloader = nullptr;
    std::unique_ptr<RunningFile> runningFile;
    bool replaced = false;
};
