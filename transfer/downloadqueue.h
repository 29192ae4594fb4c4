#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QQueue>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkReply;
class QStringList;

/// The download queue that both downloaders are made of: URLs fetched over
/// HTTP strictly one after another, each body streamed to its save file,
/// every outcome reported on the console. The owning downloader keeps its own
/// signals and slots; its private slots forward here, and the hooks say what
/// differs.
class DownloadQueue
{
public:
    struct Entry
    {
        QUrl url;
        QString text; // the string as given to append, before parsing
    };

    struct Hooks
    {
        // Local path of an entry, relative to the current directory.
        std::function<QString(const QUrl &)> localPathFor;
        // An entry was taken from the queue; it is saved under localPath.
        std::function<void(const QString &localPath)> entryStarted;
        std::function<void(qint64 received, qint64 total, const QString &rate)> progress;
        // Judges a body that arrived and was saved without error: an empty
        // text accepts it, anything else is the failure text. May be empty.
        std::function<QString(const Entry &, const QString &localPath)> checkSaved;
        // After "Succeeded." May be empty.
        std::function<void()> succeeded;
        // The queue ran empty after at least one entry.
        std::function<void()> drained;
        // append was given nothing to fetch.
        std::function<void()> nothingQueued;
    };

    // The owner must have the private slots startNextDownload(),
    // downloadProgress(qint64,qint64), downloadFinished() and
    // downloadReadyRead(), each forwarding to the method of the same name.
    DownloadQueue(QObject *owner, Hooks hooks);
    ~DownloadQueue();

    DownloadQueue(const DownloadQueue &) = delete;
    DownloadQueue &operator=(const DownloadQueue &) = delete;

    void append(const QStringList &urls);

    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();

private:
    bool openSaveFile(const Entry &entry, const QString &localPath);
    void issueRequest(const Entry &entry);
    // Writes what the reply holds to the save file; false once a write failed.
    bool storeBody(QNetworkReply *reply);
    void failTransfer(const QString &reason);
    void logRedirect(QNetworkReply *reply, int statusCode) const;

    QObject *owner = nullptr;
    Hooks hooks;
    QNetworkAccessManager network;
    QQueue<Entry> urlQueue;
    QNetworkReply *activeReply = nullptr;
    QFile saveFile;
    QElapsedTimer transferTimer;
    Entry activeEntry;
    QString activePath;
    // Why the body could not be stored (a full disk, say); empty while it can.
    QString writeError;
    // True from the scheduling of the first start until the queue is found
    // empty: while it holds, new entries are picked up without a new start.
    bool running = false;
};
