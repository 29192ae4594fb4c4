#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <string>

#include "transfer/httpanswer.h"
#include "transfer/stallwatch.h"
#include "transfer/transferlimits.h"
#include "verify/sha256stream.h"

class QNetworkAccessManager;
class QNetworkRequest;

/// One GET whose body is held in memory: a file's chunk index whole, or one
/// range of the file. Built like every request (TransferSources), watched
/// for silence and a trickle (StallWatch), its head judged by
/// HttpAnswer::judgeRange as soon as it is in, its body capped while it
/// arrives; says once how it ended. A 200 to a range is not read: its reply
/// is handed on whole, so that the body can become the file's download.
///
/// The server probe asks through the same path with look(): an answer taken
/// as it comes, for a caller that judges it by itself.
class RangeRequest : public QObject
{
    Q_OBJECT

public:
    using Action = HttpAnswer::RangeVerdict::Action;

    struct End
    {
        Action action = Action::Refuse; // Accept: takeBody() holds the bytes
        QString cause;                  // in the console's words; empty for Accept
        int httpStatus = 0;             // 0: no HTTP answer came
    };

    // A HEAD or GET whose answer is taken whatever its status. The body is
    // hashed as it streams and held only up to keepBytes, so that a whole
    // file costs no memory; a body longer than readCap is read no further.
    struct Look
    {
        bool head = false;
        QList<QPair<QByteArray, QByteArray>> headers; // e.g. Range, If-Range
        qint64 keepBytes = 0;
        qint64 readCap = -1; // -1: to its end
    };

    // What a look found. Its End: Accept when the answer ended by itself
    // (any status), Interrupt when none came, it was cut or it stalled,
    // Refuse when its body went on past readCap.
    struct Seen
    {
        HttpAnswer answer; // status 0: no HTTP answer came
        // Of an answer that ended by itself; NoError when a cap or the watch
        // ended it.
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString; // the network's or the watch's words; empty: none
        bool stalled = false;
        bool overRead = false; // the body went on past readCap
        QByteArray body;       // its first keepBytes
        qint64 bodyBytes = 0;  // read, never more than readCap
        std::string digest;    // SHA-256 of the bytes read, lowercase hex

        bool answered() const { return answer.status != 0; }
    };

    RangeRequest(const TransferLimits &limits, QNetworkAccessManager *network,
                 QObject *parent = nullptr);
    ~RangeRequest() override;

    // Asks url for ask's bytes. A whole resource brings at most maxBytes; a
    // range exactly its length.
    void send(const QUrl &url, const HttpAnswer::RangeAsk &ask, qint64 maxBytes);
    void look(const QUrl &url, const Look &look);
    // Ends the request without a word.
    void stop();

    const HttpAnswer::RangeAsk &ask() const { return asked; }
    QByteArray takeBody() { return std::move(body); }
    // After a WholeFile end: the reply, its body unread, is the caller's.
    QNetworkReply *takeWholeAnswer();
    // After a look's end.
    Seen takeSeen();

signals:
    void finished(const RangeRequest::End &end);

private:
    void start(const QNetworkRequest &request, bool head);
    void checkHead();
    void readBody();
    void replyFinished();
    void endLook(Action action, const QString &cause);
    void end(Action action, const QString &cause);
    QString what() const;

    QNetworkAccessManager *network = nullptr;
    StallWatch stallWatch;
    QNetworkReply *reply = nullptr;
    QNetworkReply *wholeAnswer = nullptr;
    HttpAnswer::RangeAsk asked;
    qint64 maxBytes = 0;
    bool headChecked = false;
    HttpAnswer::RangeVerdict refusal; // Accept: none
    qint64 refusedBytes = 0;
    QByteArray body;
    // A look keeps the first keepBytes in body and hashes every byte read.
    bool looking = false;
    qint64 keepBytes = 0;
    qint64 bodyBytes = 0;
    Sha256Stream bodyDigest;
    Seen seen;
};

Q_DECLARE_METATYPE(RangeRequest::End)
