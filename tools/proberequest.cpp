#include "tools/proberequest.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include "transfer/stallwatch.h"
#include "transfer/transfersources.h"
#include "verify/sha256stream.h"

namespace {

// As for every reply of the patcher: Qt holds no more than this unread.
constexpr qint64 readBufferSize = 256 * 1024;

} // namespace

ProbeRequest::Result ProbeRequest::run(QNetworkAccessManager *network, const Ask &ask)
{
    Result result;
    QNetworkRequest request = TransferSources::requestFor(ask.url);
    for (const QPair<QByteArray, QByteArray> &header : ask.headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply *reply = ask.head ? network->head(request) : network->get(request);
    reply->setReadBufferSize(readBufferSize);

    QEventLoop loop;
    Sha256Stream digest;
    bool done = false;
    const auto headSeen = [reply] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    };
    StallWatch watch(ask.limits, headSeen);
    const auto finish = [&] {
        if (done)
            return;
        done = true;
        watch.stop();
        loop.quit();
    };
    const auto read = [&] {
        while (!done && reply->bytesAvailable() > 0) {
            const QByteArray bytes = reply->read(64 * 1024);
            digest.add(bytes.constData(), std::size_t(bytes.size()));
            if (result.body.size() < ask.keepCap)
                result.body += bytes.left(int(ask.keepCap - result.body.size()));
            result.bodyBytes += bytes.size();
            if (ask.readCap >= 0 && result.bodyBytes > ask.readCap) {
                result.overRead = true;
                finish();
            }
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &watch, &StallWatch::noteActivity);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        watch.noteActivity();
        read();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &watch,
                     [&watch](qint64 received) { watch.noteBody(received); });
    QObject::connect(reply, &QNetworkReply::encrypted, &watch, &StallWatch::noteActivity);
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
        read();
        finish();
    });
    QObject::connect(&watch, &StallWatch::stalled, &loop, [&](const QString &reason) {
        result.stalled = true;
        result.errorString = reason;
        finish();
    });
    watch.start();
    if (!reply->isFinished())
        loop.exec();
    else
        read();

    result.answer = HttpAnswer::of(reply);
    if (reply->isFinished() && reply->error() != QNetworkReply::NoError && !result.stalled) {
        result.error = reply->error();
        result.errorString = reply->errorString();
    }
    result.digest = digest.digestText();
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    return result;
}
