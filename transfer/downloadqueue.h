#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ReplacementFile;

/// The download queue that both downloaders are made of. Up to
/// Limits::inFlight transfers run at once, yet everything is reported as a
/// strictly sequential run would report it: one entry at a time, in queue
/// order, "Downloading ..." followed by that entry's outcome. An entry that
/// finishes early waits for its turn with its body already on disk.
///
/// Each body goes to a temporary file beside its target, is hashed while it
/// streams, and replaces the target only once it is complete and accepted
/// (ReplacementFile); on any failure or quit the old file stays as it was.
/// Transfers that stall, or fail in a way that may pass, are tried again.
///
/// The owning downloader keeps its own signals and slots; its private slots
/// forward here, and the hooks say what differs.
class DownloadQueue
{
public:
    struct Entry
    {
        QUrl url;
        QString text; // the string as given to append, before parsing
    };

    // Why an entry failed, for callers that must tell the player.
    enum class FailureKind {
        None,
        Unreachable, // no connection, reset, no answer in time
        Refused,     // an HTTP error status or a redirect
        Damaged,     // cut, too large, of unknown length, compressed, wrong digest
        LocalFile,   // the file could not be opened or written here
    };

    struct Limits
    {
        int inFlight = 8;
        // No byte and no other sign of life for this long fails a try.
        int stallTimeoutMs = 30000;
        // Fewer body bytes than minimumRate a second, averaged over each
        // window of this length, fail a try like a time-out: a trickle is no
        // sign of life. 0: no floor.
        int rateWindowMs = 60000;
        qint64 minimumRate = 1024;
        // Tries after the first for failures that may pass (refused or reset
        // connections, time-outs, 5xx, 408, 429), each after a pause that
        // doubles from retryDelayMs.
        int retries = 2;
        int retryDelayMs = 1000;
        qint64 headerCap = 64 * 1024;
        // Bodies larger than this fail; -1: no limit.
        qint64 sizeCap = -1;
        // A body must state its length (Content-Length or chunked framing).
        bool lengthRequired = false;
        // Transfers of at least this many bytes that break keep their part for
        // the next try or run; -1: never.
        qint64 resumeThreshold = -1;
    };

    struct Hooks
    {
        // The entry's local path as shown to the player, relative to the
        // current directory.
        std::function<QString(const QUrl &)> localPathFor;
        // The same path as the file system takes it (narrow encoding).
        std::function<std::string(const QUrl &)> localFileFor;
        // An entry was taken from the queue; it is saved under localPath.
        std::function<void(const QString &localPath)> entryStarted;
        std::function<void(qint64 received, qint64 total, const QString &rate)> progress;
        // Judges a complete body by its SHA-256 (64 lowercase hex digits): an
        // empty text accepts it, anything else is the failure text. May be
        // empty: every complete body is accepted.
        std::function<QString(const Entry &, const QString &localPath, const std::string &digest)>
            checkBody;
        // After "Succeeded.", with the file in place. May be empty.
        std::function<void(const Entry &, const std::string &localFile, const std::string &digest)>
            succeeded;
        // The queue ran empty after at least one entry.
        std::function<void()> drained;
        // append was given nothing to fetch.
        std::function<void()> nothingQueued;
        // Connects a new reply's downloadProgress, finished and readyRead to
        // the owner's slots of the same names (connectReplyTo below).
        std::function<void(QNetworkReply *)> connectReply;
    };

    // The owner must have the private slots downloadProgress(qint64,qint64),
    // downloadFinished() and downloadReadyRead(), forwarding to the methods
    // of the same names with sender(), and must befriend DownloadQueue.
    DownloadQueue(QObject *owner, Hooks hooks, const Limits &limits);
    ~DownloadQueue();

    DownloadQueue(const DownloadQueue &) = delete;
    DownloadQueue &operator=(const DownloadQueue &) = delete;

    template <class Owner> static void connectReplyTo(QNetworkReply *reply, Owner *owner)
    {
        QObject::connect(reply, &QNetworkReply::downloadProgress, owner, &Owner::downloadProgress);
        QObject::connect(reply, &QNetworkReply::finished, owner, &Owner::downloadFinished);
        QObject::connect(reply, &QNetworkReply::readyRead, owner, &Owner::downloadReadyRead);
    }

    void setLimits(const Limits &newLimits);
    const Limits &limits() const { return currentLimits; }

    void append(const QStringList &urls);

    void startNextDownload();
    void downloadProgress(QObject *reply, qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished(QObject *reply);
    void downloadReadyRead(QObject *reply);

    // The first failure since the queue last started, and its text.
    FailureKind firstFailure() const { return firstFailureKind; }
    QString firstFailureText() const { return firstFailureReason; }
    QString firstFailurePath() const { return firstFailureLocalPath; }

    // Ends every transfer at once: parts of big files stay for the next run,
    // all other temporary files go. Nothing is reported. Runs by itself when
    // the application quits.
    void abandon();

private:
    struct Transfer;

    void fillPipeline();
    void prepare(Transfer &transfer);
    bool openFile(Transfer &transfer);
    void beginTry(Transfer &transfer);
    void issueRequest(Transfer &transfer);
    QNetworkAccessManager &managerFor(const Transfer &transfer);
    Transfer *transferOf(QObject *reply);
    void noteActivity(Transfer &transfer);
    void checkHeaders(Transfer &transfer);
    void stopTransfer(Transfer &transfer, FailureKind kind, const QString &reason,
                      bool transient = false);
    bool storeBody(Transfer &transfer, QNetworkReply *reply);
    void finishBody(Transfer &transfer);
    void settleFailure(Transfer &transfer, FailureKind kind, const QString &reason);
    void retryOrFail(Transfer &transfer, FailureKind kind, const QString &reason, bool transient);
    void keepOrDiscardPart(Transfer &transfer);
    void fetchWholeFile(Transfer &transfer);
    QString stallText(const Transfer &transfer) const;
    void reportInOrder();
    void announce(Transfer &transfer);
    void reportOutcome(Transfer &transfer);
    void emitProgress(Transfer &transfer, bool force);
    void checkStalls();
    void logRedirect(const Transfer &transfer) const;

    QObject *owner = nullptr;
    Hooks hooks;
    Limits currentLimits;
    // Qt opens at most six connections per host and manager: more managers
    // spread the transfers in flight over as many connections as they need.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    std::vector<std::unique_ptr<Transfer>> transfers;
    QHash<QObject *, Transfer *> byReply;
    std::size_t nextToReport = 0;
    std::size_t nextToStart = 0;
    int active = 0;
    QTimer stallWatch;
    FailureKind firstFailureKind = FailureKind::None;
    QString firstFailureReason;
    QString firstFailureLocalPath;
    // True from the scheduling of the first start until the queue is found
    // empty: while it holds, new entries are picked up without a new start.
    bool running = false;
};
