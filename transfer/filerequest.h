#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include "transfer/httpanswer.h"
#include "transfer/stallwatch.h"
#include "transfer/transferlimits.h"
#include "transfer/transferresult.h"
#include "verify/sha256stream.h"

class QNetworkAccessManager;
class QNetworkReply;
class ReplacementFile;
class TransferSources;

/// One GET of a file into its ReplacementFile: asks the current source for
/// the bytes the part lacks, judges the answer's head as soon as it is in
/// (emptying the part when the body is the whole file), streams the body into
/// the part and its digest, ends the try on silence or a trickle, and says
/// once how it ended. What follows is the job's to decide.
class FileRequest : public QObject
{
    Q_OBJECT

public:
    struct End
    {
        enum class Action {
            Complete,   // the body is whole; digest is its SHA-256
            FetchWhole, // the part cannot be continued: ask for the whole file
            Fail,       // see ending, reason and transient
        };
        Action action = Action::Fail;
        TransferResult::Ending ending = TransferResult::Ending::None;
        QString reason;
        bool transient = false;
        std::string digest;
        int httpStatus = 0;    // 0: no HTTP answer came
        QUrl redirectTarget;   // for Redirected
        qint64 knownSize = -1; // the size the answer stated, or the one before
    };

    FileRequest(const TransferLimits &limits, QNetworkAccessManager *network,
                QObject *parent = nullptr);
    ~FileRequest() override;

    // Sends the GET. The part, already holding what partHash covers, and
    // the sources must stay until finished() or stop(); knownSize: the size
    // an earlier answer stated, -1 if none. partNoted: the part carries a
    // resume note.
    void send(const TransferSources &sources, ReplacementFile *part, const Sha256Stream &partHash,
              bool partNoted, qint64 knownSize, const QString &localPath);
    // As send() for the whole file into an empty part, on an answer that
    // came to another request (a 200 to a range): its body is read from
    // where it stands, which must be its start.
    void adopt(QNetworkReply *answer, const TransferSources &sources, ReplacementFile *part,
               const QString &localPath);
    // Ends the request without a word.
    void stop();

    bool running() const { return reply != nullptr; }
    // Whether the part carries a resume note now: an answer may have added
    // one or emptied the part.
    bool partNoted() const { return noted; }
    // Whether the last answer's body went on from a part instead of being
    // the whole file.
    bool continuedPart() const { return resumeFrom > 0; }

signals:
    // Of the whole file, a continued part included; total -1: unknown.
    void progressed(qint64 received, qint64 total, qint64 requestReceived);
    void finished(const FileRequest::End &end);

private:
    void prepare(const TransferSources &sources, ReplacementFile *part,
                 const Sha256Stream &partHash, bool partNoted, qint64 knownSize,
                 const QString &localPath);
    void connectReply();
    void checkHead();
    void applyHead(const HttpAnswer::HeadVerdict &verdict);
    void stopTry(TransferResult::Ending ending, const QString &reason, bool transient = false);
    void storeBody();
    void discardErrorBody(qint64 bytes);
    void replyProgress(qint64 bytesReceived, qint64 bytesTotal);
    void replyFinished();
    QString fileError() const;

    TransferLimits limits;
    QNetworkAccessManager *network = nullptr;
    StallWatch stallWatch;

    const TransferSources *sources = nullptr;
    ReplacementFile *part = nullptr;
    QString localPath;
    QNetworkReply *reply = nullptr;
    Sha256Stream hash;
    bool noted = false;
    qint64 resumeFrom = 0;
    qint64 knownSize = -1;
    bool headChecked = false;
    bool discardBody = false;
    // What a continued request sent in If-Range; empty: none.
    QByteArray askedValidator;
    qint64 discardedBytes = 0;
    bool errorBodyCut = false;

    // A failure that this side caused with abort().
    TransferResult::Ending abortEnding = TransferResult::Ending::None;
    QString abortReason;
    bool abortTransient = false;
};

Q_DECLARE_METATYPE(FileRequest::End)
