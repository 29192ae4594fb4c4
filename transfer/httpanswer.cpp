/*
 * Turns the status and headers copied from a reply into verdicts that the caller carries out. of()
 * takes the copy; judgeHead() then decides what becomes of the body, and judgeEnd() settles the
 * try once the reply is over, including the error statuses and redirects that judgeHead() only
 * marked as DiscardBody. judgeRange() is a separate path for bodies held in memory and draws on
 * the same header helpers. In each judge the first rule that matches returns, so the order of the
 * checks decides which cause is reported.
 */
#include "transfer/httpanswer.h"

#include <QNetworkRequest>
#include <QVariant>

namespace {

using Ending = TransferResult::Ending;
using Head = HttpAnswer::HeadVerdict;

// A failure keeps the part unless told otherwise; expectedSize stays -1 and resumeValidator empty.
Head failure(Ending ending, const QString &text, bool transient = false,
             Head::Part part = Head::Part::Keep)
{
    Head verdict;
    verdict.part = part;
    verdict.action = Head::Action::Fail;
    verdict.ending = ending;
    verdict.errorString = text;
    verdict.transient = transient;
    return verdict;
}

// Four significant digits without trailing zeros: 1572864 bytes give "1.5 MiB".
QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'g', 4) + QStringLiteral(" MiB");
}

} // namespace

HttpAnswer HttpAnswer::of(const QNetworkReply *reply)
{
    HttpAnswer answer;
    // Without an answer the attribute is invalid and toInt() gives 0, the value that stands for no
    // HTTP answer.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // An absent length must not become 0: judgeHead() treats a stated empty body and an unstated
    // length differently.
    if (length.isValid())
        answer.contentLength = length.toLongLong();
    answer.headers = reply->rawHeaderPairs();
    return answer;
}

QByteArray HttpAnswer::header(const QByteArray &name) const
{
    for (const QPair<QByteArray, QByteArray> &pair : headers)
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    return QByteArray();
}

HttpAnswer::HeadVerdict HttpAnswer::judgeHead(const Request &request) const
{
    // Comes before the status is looked at, so oversized headers end the try even on an error page
    // or a redirect.
    if (headerBytes() > request.headerCap)
        return failure(Ending::Damaged, QStringLiteral("The server's answer headers exceed %1 KiB")
                                            .arg(request.headerCap / 1024));
    const QByteArray encoding = header("Content-Encoding").trimmed().toLower();
    // The bytes of a coded body are not the file's, so neither its length nor its digest would fit
    // the file.
    if (!encoding.isEmpty() && encoding != "identity")
        return failure(Ending::Damaged,
                       QStringLiteral("The server sent %1 compressed (%2); only plain "
                                      "transfers are accepted")
                           .arg(request.localPath, QString::fromLatin1(encoding)));
    if (hasConflictingLengths())
        return failure(Ending::Damaged,
                       QStringLiteral("The server sent conflicting Content-Length headers"));
    Head verdict;
    // A 416 to a continued request passes here too: the part is kept for now, and judgeEnd() asks
    // for the whole file.
    if (status >= 400 || isRedirectStatus(status)) {
        // Error pages and redirects are reported when the reply ends; their
        // bodies are nobody's file.
        verdict.action = Head::Action::DiscardBody;
        return verdict;
    }

    // A list is whole only as the plain answer to a plain request.
    if (request.lengthRequired && status != 200)
        return failure(Ending::Damaged,
                       QStringLiteral("The server answered %1 with status %2 instead of the file")
                           .arg(request.localPath)
                           .arg(status));

    // A copy, because a restart sets it to 0 before the size is worked out.
    qint64 resumeFrom = request.resumeFrom;
    if (resumeFrom > 0 && status == 206) {
        // A missing or malformed Content-Range gives -1, which never equals a positive offset, so
        // it is rejected as well. The failure is transient because the part is dropped with it and
        // another try can start from nothing.
        if (contentRangeStart(header("Content-Range")) != resumeFrom) {
            return failure(
                Ending::Damaged,
                QStringLiteral("The server sent the wrong part of %1").arg(request.localPath), true,
                Head::Part::Drop);
        }
    } else if (status == 206) {
        // No range was asked for here, so these bytes could be from anywhere in the file and must
        // not be stored as its start.
        return failure(Ending::Damaged,
                       QStringLiteral("The server sent a part of %1 that was not asked for")
                           .arg(request.localPath));
    } else if (resumeFrom > 0) {
        // The server ignored the range, or the file changed: all of it comes.
        verdict.part = Head::Part::Restart;
        // The size below must count from byte 0: with a part of 100 bytes and a 200 that states
        // 500, the file has 500 bytes, not 600.
        resumeFrom = 0;
    }

    // Chunked framing marks its own end, so a cut shows even without a length. With neither, the
    // body ends when the connection closes, and a cut body looks whole.
    const bool chunked = header("Transfer-Encoding").toLower().contains("chunked");
    // The failure carries verdict.part along, so a restart decided above still reaches the caller.
    if (request.lengthRequired && !contentLength && !chunked)
        return failure(Ending::Damaged,
                       QStringLiteral("The server did not say how long %1 is, so it cannot be "
                                      "known to be whole")
                           .arg(request.localPath),
                       false, verdict.part);
    // Content-Length counts only this answer's body: a 206 from byte 100 that states 400 means a
    // file of 500. Without a length the earlier size stands in, and if that is -1 too, neither
    // limit below applies.
    verdict.expectedSize = contentLength ? resumeFrom + *contentLength : request.knownSize;
    if (request.sizeCap >= 0 && verdict.expectedSize > request.sizeCap)
        return failure(Ending::Damaged, tooLargeText(request.localPath, request.sizeCap), false,
                       verdict.part);
    // A negative threshold turns resume notes off. A size equal to the threshold qualifies, while
    // one equal to sizeCap is still allowed.
    if (request.resumeThreshold >= 0 && verdict.expectedSize >= request.resumeThreshold)
        verdict.resumeValidator = rangeValidator();
    return verdict;
}

HttpAnswer::EndVerdict HttpAnswer::judgeEnd(QNetworkReply::NetworkError error,
                                            qint64 resumeFrom) const
{
    EndVerdict verdict;
    // Must precede the error test: Qt reports a 416 as an error too, and the try would end as
    // Refused. Without a part to give up, that is how it does end.
    if (status == 416 && resumeFrom > 0) {
        // The part is at least as long as the file the server has now.
        verdict.action = EndVerdict::Action::FetchWhole;
    } else if (error != QNetworkReply::NoError) {
        // Only an error status is the server's answer; a body that broke off
        // after a 200 is a connection that failed.
        verdict.action = EndVerdict::Action::Fail;
        // A 503 is Refused and transient; a 200 cut by a closed connection is Unreachable, as is a
        // try with status 0.
        verdict.ending = status >= 400 ? Ending::Refused : Ending::Unreachable;
        verdict.transient = isTransient(error, status);
    } else if (isRedirectStatus(status)) {
        // A redirect that was not followed ends without a network error, so it would otherwise
        // count as Complete.
        verdict.action = EndVerdict::Action::Fail;
        verdict.ending = Ending::Redirected;
    }
    return verdict;
}

// A 416 says the part is at least as long as the file; a validator other
// than the one asked with says the file changed, whether or not the server
// honoured If-Range. Either way the part will never be continued.
bool HttpAnswer::outdatesPart(const QByteArray &askedValidator) const
{
    if (status == 416)
        return true;
    const QByteArray validator = rangeValidator();
    // Both validators must be known, since an answer without one says nothing of the file's
    // version. The texts are compared as they are, so a change from an ETag to a date also
    // outdates the part.
    return !askedValidator.isEmpty() && !validator.isEmpty() && validator != askedValidator;
}

HttpAnswer::RangeVerdict HttpAnswer::judgeRange(const RangeAsk &ask) const
{
    using Action = RangeVerdict::Action;
    const auto verdict = [](Action action, const QString &cause) {
        return RangeVerdict{action, cause};
    };
    // Any negative length asks for the whole resource; offset and fileSize are then not used.
    const bool whole = ask.length < 0;
    if (headerBytes() > 64 * 1024)
        return verdict(Action::Refuse, QStringLiteral("the server's answer headers exceed 64 KiB"));
    const QByteArray encoding = header("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return verdict(Action::Refuse, QStringLiteral("the server sent it compressed (%1)")
                                           .arg(QString::fromLatin1(encoding)));
    if (hasConflictingLengths())
        return verdict(Action::Refuse,
                       QStringLiteral("the server sent conflicting Content-Length headers"));
    const QString what = whole ? QStringLiteral("the chunk index") : QStringLiteral("a range");
    // Stands before the split so that a 503 interrupts both kinds of request instead of being
    // refused below.
    if (isTransientStatus(status))
        return verdict(
            Action::Interrupt,
            QStringLiteral("the server answered %1 with status %2").arg(what).arg(status));
    if (whole) {
        if (status == 200)
            return verdict(Action::Accept, QString());
        // Only a whole resource can be Missing; a 404 to a range is refused further down.
        if (status == 404 || status == 410)
            return verdict(Action::Missing, QStringLiteral("no chunk index on the server"));
        return verdict(
            Action::Refuse,
            QStringLiteral("the server answered %1 with status %2").arg(what).arg(status));
    }
    // The whole file for a range: its body is the download itself.
    if (status == 200)
        return verdict(Action::WholeFile, QStringLiteral("the server ignores ranges"));
    if (status != 206)
        return verdict(
            Action::Refuse,
            QStringLiteral("the server answered %1 with status %2").arg(what).arg(status));
    // Both ends are inclusive: offset 100, length 50 and fileSize 1000 give "bytes 100-149/1000".
    // The exact comparison also catches a file whose total size has changed, and refuses an
    // unknown total given as "*".
    const QByteArray expected = "bytes " + QByteArray::number(ask.offset) + '-' +
                                QByteArray::number(ask.offset + ask.length - 1) + '/' +
                                QByteArray::number(ask.fileSize);
    if (header("Content-Range").trimmed() != expected)
        return verdict(Action::Refuse, QStringLiteral("a range came with a wrong Content-Range"));
    // An absent length passes; RangeRequest compares the size of the body itself when the reply
    // ends.
    if (contentLength && *contentLength != ask.length)
        return verdict(Action::Refuse,
                       QStringLiteral("a range came with a length other than asked for"));
    return verdict(Action::Accept, QString());
}

bool HttpAnswer::isTransient(QNetworkReply::NetworkError error, int status)
{
    // The status goes first because Qt gives a 503 an error code of its own that the list below
    // does not hold.
    if (isTransientStatus(status))
        return true;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    // An abort() on this side, an unknown host and a failed TLS handshake all end here.
    default:
        return false;
    }
}

bool HttpAnswer::isTransientStatus(int status)
{
    // 5xx: the server is down or busy; 408 and 429: it asks us to come back.
    return status >= 500 || status == 408 || status == 429;
}

bool HttpAnswer::isRedirectStatus(int status)
{
    switch (status) {
    case 301:
    case 302:
    case 303:
    case 305:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

QString HttpAnswer::tooLargeText(const QString &localPath, qint64 sizeCap)
{
    return QStringLiteral("%1 is larger than %2").arg(localPath, mebibytes(sizeCap));
}

qint64 HttpAnswer::headerBytes() const
{
    qint64 size = 0;
    for (const QPair<QByteArray, QByteArray> &pair : headers)
        size += pair.first.size() + pair.second.size() + 4; // ": " and CR LF
    return size;
}

// Two different lengths leave the body's end open (RFC 9112, 6.3); Qt takes
// the first one and would report a cut body as complete.
bool HttpAnswer::hasConflictingLengths() const
{
    // "10, 20" conflicts and "10, 10" does not. An absent header splits into one empty value that
    // equals itself, so first() always has an element.
    const QList<QByteArray> values = header("Content-Length").split(',');
    for (const QByteArray &value : values)
        if (value.trimmed() != values.first().trimmed())
            return true;
    return false;
}

// A validator that makes If-Range safe: a strong ETag, else Last-Modified
// (RFC 9110, 13.1.5). Weak ETags can't be used there.
QByteArray HttpAnswer::rangeValidator() const
{
    const QByteArray etag = header("ETag").trimmed();
    // A weak ETag falls through to the date; if that is absent too, the result is empty and no
    // validator is used.
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return header("Last-Modified").trimmed();
}

// "bytes 100-199/200" -> 100; -1 when it isn't that form.
qint64 HttpAnswer::contentRangeStart(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return -1;
    bool ok = false;
    const qint64 start = text.mid(6, text.indexOf('-') - 6).trimmed().toLongLong(&ok);
    return ok ? start : -1;
}
