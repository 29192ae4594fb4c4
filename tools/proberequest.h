#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <string>

#include "transfer/httpanswer.h"
#include "transfer/transferlimits.h"

class QNetworkAccessManager;

/// One request of the probe, asked as the patcher asks
/// (TransferSources::requestFor) and watched as it watches (StallWatch), run
/// to its end in a local event loop. The body is hashed as it streams, and
/// kept or read only up to the caps given, so that a server that sends more
/// than it should costs the probe no more than the patcher.
class ProbeRequest
{
public:
    struct Ask
    {
        QUrl url;
        bool head = false;                            // HEAD instead of GET
        QList<QPair<QByteArray, QByteArray>> headers; // e.g. Range, If-Range
        TransferLimits limits;
        qint64 keepCap = 0;  // body bytes kept in body
        qint64 readCap = -1; // body bytes read at most; -1: all
    };

    struct Result
    {
        HttpAnswer answer; // status 0: no HTTP answer came
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString; // the network's or the watch's words; empty: none
        bool stalled = false;
        bool overRead = false; // the body went on past readCap
        QByteArray body;       // the first keepCap bytes
        qint64 bodyBytes = 0;  // read, up to readCap and a little past it
        std::string digest;    // SHA-256 of the bytes read, lowercase hex

        bool answered() const { return answer.status != 0; }
    };

    static Result run(QNetworkAccessManager *network, const Ask &ask);
};
