#pragma once

#include <QObject>
#include <QUrl>

#include <string>

#include "transfer/deltatransfer.h"

class QNetworkAccessManager;
class QNetworkReply;
class QThreadPool;
class ReplacementFile;

/// A job's way to build its file from the installed one instead of fetching
/// it whole: whether a try may go that way, and that try's DeltaTransfer.
/// After a fall-back or a break the file is fetched whole, so the way stays
/// closed for the rest of the job.
class DeltaAttempt : public QObject
{
    Q_OBJECT

public:
    // Empty digest: the way is never open. The pool runs the scan and the
    // final digest.
    DeltaAttempt(QNetworkAccessManager *network, QThreadPool *pool, const TransferLimits &limits,
                 std::string listedDigest, std::string oldPath, QObject *parent = nullptr);
    ~DeltaAttempt() override;

    // A part left by a delta carries a note no server could know as a
    // validator: it cannot be continued by a whole download.
    static bool isDeltaPart(const ReplacementFile &part);

    // Whether this try should build the file: there is an index to ask for,
    // no earlier fall-back, the part is empty or a delta's, and the installed
    // file, as the part's open() found it, is a regular file big enough to
    // be worth a scan.
    bool wanted(const QUrl &indexUrl, const ReplacementFile &part) const;

    // Builds into part, which must stay open until finished() or stop().
    void begin(const QUrl &indexUrl, const QUrl &fileUrl, ReplacementFile *part, int inFlight);
    // Stops the running delta without a word; what is assembled stays.
    void stop();
    bool running() const { return delta != nullptr; }
    // After a fall-back on a 200 to a range: that reply, its body unread,
    // is the whole download; else null.
    QNetworkReply *takeWholeAnswer();

signals:
    // Bytes of the new file assembled so far, of its size.
    void progressed(qint64 assembled, qint64 total);
    // Once per begin(), unless stopped first.
    void finished(const DeltaTransfer::Result &result);

private:
    void deltaFinished();

    QNetworkAccessManager *network = nullptr;
    QThreadPool *pool = nullptr;
    TransferLimits limits;
    std::string listedDigest;
    std::string oldPath;
    DeltaTransfer *delta = nullptr;
    QNetworkReply *wholeAnswer = nullptr;
    bool fellBack = false;
};
