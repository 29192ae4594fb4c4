#include "transfer/rangerequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <limits>
#include <utility>

#include "transfer/transfersources.h"

namespace {

// As for every reply: Qt's network thread holds no more than this unread,
// which also bounds a 200 waiting to be handed on.
constexpr qint64 readBufferSize = 256 * 1024;
constexpr qint64 errorBodyCap = 64 * 1024;

// A look's answer that ended by itself is whole, whatever its status; one
// the network broke (no answer, a cut, broken framing) is not.
RangeRequest::Action lookEndOf(const QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const bool broken =
        (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
        error == QNetworkReply::ProtocolFailure;
    return answered && !broken ? RangeRequest::Action::Accept : RangeRequest::Action::Interrupt;
}

} // namespace

RangeRequest::RangeRequest(const TransferLimits &limits, QNetworkAccessManager *network,
                           QObject *parent)
    : QObject(parent)
    , network(network)
    , stallWatch(
          limits,
          [this] {
              return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
          },
          this)
{
    qRegisterMetaType<RangeRequest::End>();
    connect(&stallWatch, &StallWatch::stalled, this, [this](const QString &reason) {
        if (looking) {
            seen.stalled = true;
            return endLook(Action::Interrupt, reason);
        }
        end(Action::Interrupt, QStringLiteral("%1 stalled: %2").arg(what(), reason));
    });
}

RangeRequest::~RangeRequest()
{
    stop();
    delete std::exchange(wholeAnswer, nullptr);
}

void RangeRequest::send(const QUrl &url, const HttpAnswer::RangeAsk &ask, qint64 cap)
{
    stop();
    asked = ask;
    maxBytes = ask.length >= 0 ? ask.length : cap;
    looking = false;
    QNetworkRequest request = TransferSources::requestFor(url);
    if (ask.length >= 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(ask.offset) + '-' +
                                          QByteArray::number(ask.offset + ask.length - 1));
    start(request, false);
}

void RangeRequest::look(const QUrl &url, const Look &look)
{
    stop();
    asked = HttpAnswer::RangeAsk();
    maxBytes = look.readCap >= 0 ? look.readCap : std::numeric_limits<qint64>::max();
    looking = true;
    keepBytes = look.keepBytes;
    QNetworkRequest request = TransferSources::requestFor(url);
    for (const QPair<QByteArray, QByteArray> &header : look.headers)
        request.setRawHeader(header.first, header.second);
    start(request, look.head);
}

void RangeRequest::start(const QNetworkRequest &request, bool head)
{
    // A look judges no head: its caller does.
    headChecked = looking;
    refusal = HttpAnswer::RangeVerdict();
    refusedBytes = 0;
    body.clear();
    bodyBytes = 0;
    bodyDigest.reset();
    seen = Seen();
    reply = head ? network->head(request) : network->get(request);
    reply->setReadBufferSize(readBufferSize);
    // Judged from the first body bytes on: ended from its head alone, an
    // error status would still be set on the aborted reply.
    connect(reply, &QNetworkReply::metaDataChanged, &stallWatch, &StallWatch::noteActivity);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        stallWatch.noteActivity();
        checkHead();
        if (reply && headChecked)
            readBody();
    });
    connect(reply, &QNetworkReply::downloadProgress, &stallWatch,
            [this](qint64 received) { stallWatch.noteBody(received); });
    connect(reply, &QNetworkReply::encrypted, &stallWatch, &StallWatch::noteActivity);
    connect(reply, &QNetworkReply::finished, this, &RangeRequest::replyFinished);
    stallWatch.start();
}

void RangeRequest::stop()
{
    stallWatch.stop();
    if (!reply)
        return;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    reply = nullptr;
}

QNetworkReply *RangeRequest::takeWholeAnswer()
{
    return std::exchange(wholeAnswer, nullptr);
}

RangeRequest::Seen RangeRequest::takeSeen()
{
    return std::move(seen);
}

void RangeRequest::checkHead()
{
    if (headChecked || !reply ||
        !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    headChecked = true;
    const HttpAnswer::RangeVerdict verdict = HttpAnswer::of(reply).judgeRange(asked);
    if (verdict.action == Action::WholeFile) {
        // Handed on unread: the body is the file's, from its first byte.
        stallWatch.stop();
        reply->disconnect(this);
        wholeAnswer = std::exchange(reply, nullptr);
        emit finished({Action::WholeFile, verdict.cause, 200});
        return;
    }
    if (verdict.action == Action::Accept) {
        // A range's length is known now: its bytes fill one buffer of exactly
        // that size. Grown piece by piece it would take up to twice that,
        // and copies on the way, for each of the ranges in flight.
        if (asked.length >= 0)
            body.reserve(int(asked.length));
        return;
    }
    // An error's body is read to its end, when short, so that the reply
    // ends as Qt expects; a long one is cut.
    refusal = verdict;
}

void RangeRequest::readBody()
{
    if (refusal.action != Action::Accept) {
        refusedBytes += reply->readAll().size();
        if (refusedBytes > errorBodyCap)
            end(refusal.action, refusal.cause);
        return;
    }
    const qint64 available = reply->bytesAvailable();
    if (bodyBytes + available > maxBytes) {
        if (looking)
            return endLook(Action::Refuse,
                           QStringLiteral("the body went on past %1 bytes").arg(maxBytes));
        end(Action::Refuse, asked.length >= 0 ? QStringLiteral("a range came longer than asked for")
                                              : QStringLiteral("the chunk index is too large"));
        return;
    }
    if (looking) {
        // Hashed, and held only as far as asked: a whole file costs no memory.
        const QByteArray bytes = reply->read(available);
        bodyDigest.add(bytes.constData(), std::size_t(bytes.size()));
        if (body.size() < keepBytes)
            body += bytes.left(int(keepBytes - body.size()));
        bodyBytes += bytes.size();
        return;
    }
    // Read into place, without a copy of each piece on the way.
    const int at = int(body.size());
    body.resize(int(at + available));
    const qint64 read = reply->read(body.data() + at, available);
    body.resize(int(at + qMax<qint64>(read, 0)));
    bodyBytes = body.size();
}

void RangeRequest::replyFinished()
{
    checkHead();
    if (!reply)
        return; // judged by its head
    readBody();
    if (!reply)
        return;
    if (looking)
        return endLook(lookEndOf(reply), reply->errorString());
    if (refusal.action != Action::Accept)
        return end(refusal.action, refusal.cause);
    if (reply->error() != QNetworkReply::NoError) {
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        return end(Action::Interrupt, QStringLiteral("%1 %2: %3")
                                          .arg(what(),
                                               answered ? QStringLiteral("was cut short")
                                                        : QStringLiteral("could not be fetched"),
                                               reply->errorString()));
    }
    if (asked.length >= 0 && body.size() != asked.length)
        return end(Action::Interrupt, QStringLiteral("a range was cut short"));
    end(Action::Accept, QString());
}

void RangeRequest::endLook(Action action, const QString &cause)
{
    seen.answer = HttpAnswer::of(reply);
    if (seen.stalled)
        seen.errorString = cause;
    else if (reply->isFinished() && reply->error() != QNetworkReply::NoError) {
        seen.error = reply->error();
        seen.errorString = reply->errorString();
    }
    seen.overRead = action == Action::Refuse;
    seen.body = std::move(body);
    seen.bodyBytes = bodyBytes;
    seen.digest = bodyDigest.digestText();
    end(action, action == Action::Accept ? QString() : cause);
}

void RangeRequest::end(Action action, const QString &cause)
{
    const int status =
        reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    stop();
    emit finished({action, cause, status});
}

QString RangeRequest::what() const
{
    return asked.length >= 0 ? QStringLiteral("a range") : QStringLiteral("the chunk index");
}
