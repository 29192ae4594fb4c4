#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include "transfer/httpanswer.h"
#include "transfer/stallwatch.h"
#include "transfer/transferlimits.h"

class QNetworkAccessManager;
class QNetworkReply;

/// One GET whose body is held in memory: a file's chunk index whole, or one
/// range of the file. Built like every request (TransferSources), watched
/// for silence and a trickle (StallWatch), its head judged by
/// HttpAnswer::judgeRange as soon as it is in, its body capped while it
/// arrives; says once how it ended. A 200 to a range is not read: its reply
/// is handed on whole, so that the body can become the file's download.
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

    RangeRequest(const TransferLimits &limits, QNetworkAccessManager *network,
                 QObject *parent = nullptr);
    ~RangeRequest() override;

    // Asks url for ask's bytes. A whole resource brings at most maxBytes; a
    // range exactly its length.
    void send(const QUrl &url, const HttpAnswer::RangeAsk &ask, qint64 maxBytes);
    // Ends the request without a word.
    void stop();

    const HttpAnswer::RangeAsk &ask() const { return asked; }
    QByteArray takeBody() { return std::move(body); }
    // After a WholeFile end: the reply, its body unread, is the caller's.
    QNetworkReply *takeWholeAnswer();

signals:
    void finished(const RangeRequest::End &end);

private:
    void checkHead();
    void readBody();
    void replyFinished();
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
};

Q_DECLARE_METATYPE(RangeRequest::End)
