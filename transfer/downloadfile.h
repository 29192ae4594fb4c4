#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "transfer/downloadqueue.h"

/// The list downloader: fetches a few URLs over HTTP, one after another, into
/// bare file names in the current directory (patchlist.txt, folders.txt), and
/// emits finished() when its queue is empty, whatever each transfer's outcome.
class DownloadFile : public QObject
{
    Q_OBJECT

public:
    explicit DownloadFile(QObject *parent = nullptr);

    // Queues the URLs; the first transfer starts from the event loop, so
    // nothing is emitted or requested within this call.
    void append(const QStringList &urls);

    // The file name under which a URL is saved: the last segment of its
    // decoded path, or "download" when that is empty.
    static QString localPathFor(const QUrl &url);

    // Lists must arrive whole: with a stated length, under a size cap.
    void setLimits(const DownloadQueue::Limits &limits);
    static DownloadQueue::Limits defaultLimits();
    // How the first failed transfer since the last append() ended; None
    // when every list arrived.
    TransferResult::Ending firstFailure() const { return queue.firstFailure(); }
    QString firstFailureText() const { return queue.firstFailureText(); }
    QString firstFailurePath() const { return queue.firstFailurePath(); }
    // The HTTP status of the last list's last answer, 0 when it got none:
    // with one list queued at a time it tells "not there" (404) from a
    // failing server.
    int lastStatus() const { return lastAnswerStatus; }

    // Signal parameters stay unnamed so the meta-object carries no names;
    // updateProgress carries bytes received, bytes in total (-1: unknown)
    // and the rate text.
signals:
    void finished();
    void updateProgress(qint64, qint64, QString);
    void updateProgressLabel(QString);
    void activateStartButton(); // never emitted by the list downloader

    // Part of the class's interface from its first version; the replies now
    // belong to the transfers (TransferJob), so nothing is left for these.
private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();

private:
    DownloadQueue queue;
    int lastAnswerStatus = 0;
};
