#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/deltaattempt.h"
#include "transfer/filerequest.h"
#include "transfer/transferlimits.h"
#include "transfer/transferresult.h"
#include "transfer/transfersources.h"
#include "verify/sha256stream.h"

class QNetworkAccessManager;
class QNetworkReply;
class DeltaSlots;
class HostFailures;
class OpenFolders;
class PartHasher;
class QThreadPool;
class ReplacementFile;

/// One file's transfer, from its first request to the file in place. The
/// body goes to a ReplacementFile beside the target, is hashed while it
/// streams and replaces the target only once it is whole and accepted; on
/// any failure or abandon the old file stays as it was. A try that stalls,
/// trickles or fails in a way that may pass is followed by another after a
/// growing pause; a big file's part is kept and continued with a range.
///
/// A try fills the ReplacementFile either from one GET (a FileRequest) or
/// from the installed file and a few ranges (a DeltaAttempt); commitBody()
/// then judges and commits it, whoever filled it. When the tries are used
/// up, giveUp() ends the job: the place for another source to be tried.
class TransferJob : public QObject
{
    Q_OBJECT

public:
    struct Target
    {
        QUrl url;
        QString localPath;     // as shown to the player, relative to the current directory
        std::string localFile; // the same path as the file system takes it
        // Judges a whole body by its SHA-256 (64 lowercase hex digits): an
        // empty text accepts it, anything else is the failure text. Empty:
        // every whole body is accepted.
        std::function<QString(const std::string &digest)> checkBody;
        // The host url lies under, and the same file on further hosts, tried
        // in turn when a host has failed it for good. Empty host: one host.
        using Source = TransferSources::Source;
        QString host;
        std::vector<Source> fallbacks;
        // Judges the system's code of a refused move into place: true when
        // another process holds the file open. Empty: never.
        std::function<bool(unsigned long systemError)> heldOpen;
        // A big file that differs may be built from the installed one: its
        // chunk index and listed digest. Empty: always the whole file.
        QUrl chunkIndexUrl;
        std::string listedDigest;
    };

    struct Progress
    {
        qint64 received = 0; // of the whole file, a resumed part included
        qint64 total = -1;   // -1: unknown
        qint64 tryReceived = 0;
        qint64 tryElapsedMs = 0; // from this try's request to its end or now
        bool seen = false;       // false until the first progress of any try
    };

    // The network manager must outlive the job; the pool re-hashes parts
    // kept by earlier tries and may run a task for a while after the job is
    // gone.
    TransferJob(Target target, const TransferLimits &limits, QNetworkAccessManager *network,
                QThreadPool *hashPool, QObject *parent = nullptr);
    ~TransferJob() override;

    const Target &target() const { return jobTarget; }
    // Shared by the jobs of one run, which must not outlive it: the hosts
    // that failed too many files are skipped.
    void setHostFailures(HostFailures *failures) { sources.setHostFailures(failures); }
    // Shared by the jobs of one queue: a delta starts only with a slot, and
    // order is the job's place in the list. None: a delta starts at once.
    void setDeltaSlots(DeltaSlots *shared, std::size_t order);
    // Shared by the jobs of one queue, on the window's thread: the folders
    // files are written into, walked once. None: each file walks its own.
    void setOpenFolders(OpenFolders *shared) { openFolders = shared; }

    // Opens the file and sends the first request. False when the job ended
    // at once, without a request (result() says why); finished() is then not
    // emitted.
    bool start();

    // Ends the transfer at once and says nothing: a part of a big file stays
    // for the next run. A part still being re-hashed is only told to stop:
    // once the hash pool is done, keepAbandonedPart() keeps it.
    void abandon();
    void keepAbandonedPart();

    Progress progress() const;
    const TransferResult &result() const { return outcome; }

signals:
    void progressed();
    // A try ended and another follows: the byte counts may have changed.
    void tryEnded();
    // Once, when the file is in place or the transfer failed for good.
    void finished(const TransferResult &result);

private:
    enum class State {
        Waiting,      // not started
        Hashing,      // a part from an earlier try is being hashed
        Running,      // a request is in flight
        DeltaWaiting, // waits for a slot to build the file from the installed one
        Delta,        // the file is built from the installed one
        RetryPending, // waiting to try again
        Done,         // the result is known, the file in place or discarded
    };

    bool openFile();
    void beginTry();
    void startTry(State kind);
    void beginDelta();
    void deltaAdmitted();
    void releaseDeltaSlot();
    void deltaFinished(const DeltaTransfer::Result &result);
    void partHashed(const Sha256Stream &partHash, bool read);
    void issueRequest();
    // Of the whole file, a kept part included, and of this try alone.
    void tryProgress(qint64 received, qint64 total, qint64 thisTry);
    void requestFinished(const FileRequest::End &end);
    // continued: the body went on from a part kept before.
    void commitBody(const std::string &digest, bool continued = false);
    void retryOrFail(TransferResult::Ending ending, const QString &reason, bool transient);
    void retry();
    void giveUp(TransferResult::Ending ending, const QString &reason);
    void settle(TransferResult::Ending ending, const QString &reason = QString());
    void settleAndReport(TransferResult::Ending ending, const QString &reason = QString());
    void keepOrDiscardPart();
    void fetchWholeFile();
    void endWithUnwritablePart();
    void adoptWholeAnswer(QNetworkReply *answer);
    // Empties the part for a fresh body; false when it cannot be emptied.
    bool emptyPart();
    QString fileError() const;

    Target jobTarget;
    TransferLimits limits;
    QThreadPool *hashPool = nullptr;
    TransferSources sources;
    State state = State::Waiting;

    // Shared with a hashing task, which may end after the job.
    std::shared_ptr<ReplacementFile> file;
    bool hasResumeNote = false;
    Sha256Stream hash; // of the part so far
    std::unique_ptr<PartHasher> partHasher;
    DeltaAttempt delta;
    DeltaSlots *deltaSlots = nullptr;
    OpenFolders *openFolders = nullptr;
    std::size_t listOrder = 0;
    bool holdsDeltaSlot = false; // taken, or in line for one
    FileRequest request;
    qint64 expectedSize = -1; // what an earlier answer stated
    int attempt = 0;
    // A continued body that failed its digest has been fetched whole again.
    bool refetchedWhole = false;

    QElapsedTimer sinceRequest;
    qint64 finishedMs = -1;
    qint64 tryReceived = 0;
    qint64 received = 0;
    qint64 total = -1;
    bool progressSeen = false;

    TransferResult outcome;
};
