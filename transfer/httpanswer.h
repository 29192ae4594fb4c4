#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>

#include <optional>

#include "transfer/transferlimits.h"
#include "transfer/transferresult.h"

/// The head of an HTTP answer and the rules that judge it: which statuses,
/// framings, encodings and ranges a transfer takes, and which failures may
/// pass by themselves. Pure functions of small values: no reply, no file.
class HttpAnswer
{
public:
    // What was asked for, and what an answer to it may be.
    struct Request
    {
        Request() = default;
        // A try within the limits; knownSize as below.
        Request(const TransferLimits &limits, QString localPath, qint64 resumeFrom,
                qint64 knownSize)
            : localPath(std::move(localPath))
            , resumeFrom(resumeFrom)
            , knownSize(knownSize)
            , lengthRequired(limits.lengthRequired)
            , sizeCap(limits.sizeCap)
            , headerCap(limits.headerCap)
            , resumeThreshold(limits.resumeThreshold)
        {}

        QString localPath;     // named in the texts
        qint64 resumeFrom = 0; // > 0: the rest of a part, from this byte
        // The size an earlier try's answer stated; -1: none.
        qint64 knownSize = -1;
        bool lengthRequired = false;
        qint64 sizeCap = -1;
        qint64 headerCap = 64 * 1024;
        qint64 resumeThreshold = -1;
    };

    // What to do with an answer once its head is in.
    struct HeadVerdict
    {
        enum class Action {
            Accept,      // store the body
            DiscardBody, // an error or a redirect: judged when it ends
            Fail,        // end the try at once
        };
        Action action = Action::Accept;
        TransferResult::Ending ending = TransferResult::Ending::None; // for Fail
        QString errorString;                                          // for Fail
        bool transient = false;                                       // for Fail
        enum class Part {
            Keep,
            Restart, // the body is the whole file: the part is emptied first,
                     // and a part that cannot be emptied fails the try
            Drop,    // the body is the wrong part: the part is emptied anyway
        };
        Part part = Part::Keep;
        qint64 expectedSize = -1; // of the whole file; -1: unknown
        // A validator worth a resume note; empty: none.
        QByteArray resumeValidator;
    };

    // How a try ended, once the answer is over and nothing failed on our side.
    struct EndVerdict
    {
        enum class Action {
            Complete,   // the body is whole: check it and put it in place
            FetchWhole, // the part cannot be continued: ask for the whole file
            Fail,       // see ending and transient
        };
        Action action = Action::Complete;
        TransferResult::Ending ending = TransferResult::Ending::None;
        bool transient = false;
    };

    // A GET whose body is held in memory: a small resource whole (a chunk
    // index), or one closed range of a file.
    struct RangeAsk
    {
        qint64 offset = 0;
        qint64 length = -1;   // -1: the whole resource
        qint64 fileSize = -1; // of the file the range lies in
    };

    // What an answer to a RangeAsk brings, once its head is in.
    struct RangeVerdict
    {
        enum class Action {
            Accept,    // the body is the bytes asked for
            WholeFile, // a 200 to a range: the body is the whole file
            Missing,   // nothing there (404, 410) for a whole resource
            Interrupt, // a failure that may pass (5xx, 408, 429)
            Refuse,    // the bytes cannot come this way
        };
        Action action = Action::Accept;
        QString cause; // in the console's words, e.g. "the server ignores ranges"
    };

    int status = 0; // 0: no HTTP answer came
    // Content-Length as the network layer read it; none when absent or unreadable.
    std::optional<qint64> contentLength;
    QList<QPair<QByteArray, QByteArray>> headers; // as received

    static HttpAnswer of(const QNetworkReply *reply);

    // The first value of a header, by case-insensitive name; empty if none.
    QByteArray header(const QByteArray &name) const;

    HeadVerdict judgeHead(const Request &request) const;
    EndVerdict judgeEnd(QNetworkReply::NetworkError error, qint64 resumeFrom) const;
    // For an answer to a continued request, asked with askedValidator (empty:
    // none): whether it shows the part to be of another version of the file.
    bool outdatesPart(const QByteArray &askedValidator) const;
    RangeVerdict judgeRange(const RangeAsk &ask) const;

    // Failures that may pass by themselves and are worth another try.
    static bool isTransient(QNetworkReply::NetworkError error, int status);
    static bool isTransientStatus(int status);
    static bool isRedirectStatus(int status);
    static QString tooLargeText(const QString &localPath, qint64 sizeCap);

private:
    qint64 headerBytes() const;
    bool hasConflictingLengths() const;
    QByteArray rangeValidator() const;
    static qint64 contentRangeStart(const QByteArray &value);
};
