#include "transfer/filerequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "files/replacementfile.h"
#include "transfer/transfersources.h"

namespace {

// Without a limit Qt's network thread queues whole bodies in memory when the
// disk is slower than the link; 256 KiB per reply keeps the pipe full.
constexpr qint64 readBufferSize = 256 * 1024;

// An error page says all it has to in a few KiB; a proxy may stream a whole
// file behind its error status on an open connection.
constexpr qint64 errorBodyCap = 64 * 1024;

using Ending = TransferResult::Ending;

// What Qt would have said had the cut error page ended there: an error status
// is the server's answer, a redirect none.
QNetworkReply::NetworkError cutErrorBodyError(int status)
{
    return status >= 400 ? QNetworkReply::UnknownContentError : QNetworkReply::NoError;
}

QString cutErrorBodyText(const QNetworkReply *reply, int status)
{
    // Qt's own wording for an error status, and why the answer went no further.
    return QStringLiteral("Error transferring %1 - server replied: %2 (status %3, its body not "
                          "read past %4 KiB)")
        .arg(reply->url().toString(),
             reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
        .arg(status)
        .arg(errorBodyCap / 1024);
}

} // namespace

FileRequest::FileRequest(const TransferLimits &limits, QNetworkAccessManager *network,
                         QObject *parent)
    : QObject(parent)
    , limits(limits)
    , network(network)
    , stallWatch(
          limits,
          [this] {
              return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
          },
          this)
{
    connect(&stallWatch, &StallWatch::stalled, this,
            [this](const QString &reason) { stopTry(Ending::Unreachable, reason, true); });
}

FileRequest::~FileRequest()
{
    stop();
}

void FileRequest::send(const TransferSources &from, ReplacementFile *into,
                       const Sha256Stream &partHash, bool partNoted, qint64 sizeBefore,
                       const QString &path)
{
    prepare(from, into, partHash, partNoted, sizeBefore, path);
    reply = network->get(sources->request(resumeFrom, part->resumeNote()));
    reply->setReadBufferSize(readBufferSize);
    connectReply();
    stallWatch.start();
}

void FileRequest::adopt(QNetworkReply *answer, const TransferSources &from, ReplacementFile *into,
                        const QString &path)
{
    prepare(from, into, Sha256Stream(), false, -1, path);
    reply = answer;
    reply->setReadBufferSize(readBufferSize);
    connectReply();
    stallWatch.start();
    // What came before it was ours said its signals to another: it is
    // taken from the event loop, unless the reply ends first.
    QTimer::singleShot(0, this, [this, answer] {
        if (reply != answer)
            return;
        if (answer->isFinished())
            return replyFinished();
        checkHead();
        if (reply && abortEnding == Ending::None)
            storeBody();
    });
}

void FileRequest::prepare(const TransferSources &from, ReplacementFile *into,
                          const Sha256Stream &partHash, bool partNoted, qint64 sizeBefore,
                          const QString &path)
{
    stop();
    sources = &from;
    part = into;
    hash = partHash;
    noted = partNoted;
    knownSize = sizeBefore;
    localPath = path;
    resumeFrom = part->size();
    headChecked = false;
    discardBody = false;
    discardedBytes = 0;
    errorBodyCut = false;
    askedValidator = resumeFrom > 0
                         ? QByteArray::fromStdString(sources->validatorFrom(part->resumeNote()))
                         : QByteArray();
    abortEnding = Ending::None;
    abortReason.clear();
    abortTransient = false;
}

void FileRequest::stop()
{
    stallWatch.stop();
    if (!reply)
        return;
    reply->disconnect(this);
    reply->abort();
    delete reply;
    reply = nullptr;
}

void FileRequest::connectReply()
{
    connect(reply, &QNetworkReply::downloadProgress, this, &FileRequest::replyProgress);
    connect(reply, &QNetworkReply::finished, this, &FileRequest::replyFinished);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        stallWatch.noteActivity();
        checkHead();
        if (reply && abortEnding == Ending::None)
            storeBody();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        stallWatch.noteActivity();
        checkHead();
    });
    connect(reply, &QNetworkReply::encrypted, &stallWatch, &StallWatch::noteActivity);
}

void FileRequest::checkHead()
{
    if (headChecked || !reply)
        return;
    headChecked = true;
    const HttpAnswer::Request request(limits, localPath, resumeFrom, knownSize);
    applyHead(HttpAnswer::of(reply).judgeHead(request));
}

void FileRequest::applyHead(const HttpAnswer::HeadVerdict &verdict)
{
    using Head = HttpAnswer::HeadVerdict;
    if (verdict.action == Head::Action::DiscardBody) {
        discardBody = true;
        reply->setReadBufferSize(errorBodyCap);
        return;
    }
    if (verdict.part == Head::Part::Restart && !part->restart())
        return stopTry(Ending::LocalFile, fileError());
    if (verdict.part == Head::Part::Drop)
        part->restart(); // the try fails anyway
    if (verdict.part != Head::Part::Keep) {
        noted = false;
        hash.reset();
        resumeFrom = 0;
    }
    if (verdict.action == Head::Action::Fail)
        return stopTry(verdict.ending, verdict.errorString, verdict.transient);
    knownSize = verdict.expectedSize;
    if (!verdict.resumeValidator.isEmpty() &&
        part->setResumeNote(sources->resumeNoteFor(verdict.resumeValidator)))
        noted = true;
}

void FileRequest::stopTry(Ending ending, const QString &reason, bool transient)
{
    if (!reply)
        return;
    abortEnding = ending;
    abortReason = reason;
    abortTransient = transient;
    // abort() ends the reply at once, through replyFinished(): the caller
    // must not rely on this request's state after this.
    if (!reply->isFinished())
        reply->abort();
}

void FileRequest::storeBody()
{
    const QByteArray data = reply->readAll();
    if (discardBody)
        return discardErrorBody(data.size());
    if (data.isEmpty())
        return;
    if (limits.sizeCap >= 0 && part->size() + data.size() > limits.sizeCap)
        return stopTry(Ending::Damaged, HttpAnswer::tooLargeText(localPath, limits.sizeCap));
    if (!part->write(data.constData(), std::size_t(data.size())))
        return stopTry(Ending::LocalFile,
                       QStringLiteral("Cannot write %1: %2").arg(localPath, fileError()));
    hash.add(data.constData(), std::size_t(data.size()));
}

void FileRequest::discardErrorBody(qint64 bytes)
{
    discardedBytes += bytes;
    if (discardedBytes <= errorBodyCap || errorBodyCut || reply->isFinished())
        return;
    // Ends the answer as if its body had ended here: the status is judged as
    // it came.
    errorBodyCut = true;
    reply->abort();
}

void FileRequest::replyProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    stallWatch.noteBody(bytesReceived);
    emit progressed(resumeFrom + bytesReceived, bytesTotal < 0 ? -1 : resumeFrom + bytesTotal,
                    bytesReceived);
}

void FileRequest::replyFinished()
{
    stallWatch.stop();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (abortEnding == Ending::None && answered) {
        checkHead(); // an answer without body never said readyRead
        if (abortEnding == Ending::None && reply->bytesAvailable() > 0)
            storeBody();
    }
    QNetworkReply *ended = reply;
    // The reply may still emit while it unwinds; it is done with us.
    ended->disconnect(this);
    ended->deleteLater();
    reply = nullptr;

    const HttpAnswer answer = HttpAnswer::of(ended);
    // Kept, a part of another version would fail every later try and start
    // the same way; dropped, the next try asks for the whole file.
    if (resumeFrom > 0 && answer.outdatesPart(askedValidator))
        noted = false;
    End end;
    end.httpStatus = answer.status;
    end.knownSize = knownSize;
    if (abortEnding != Ending::None) {
        end.ending = abortEnding;
        end.reason = abortReason;
        end.transient = abortTransient;
        emit finished(end);
        return;
    }
    const QNetworkReply::NetworkError error =
        errorBodyCut ? cutErrorBodyError(answer.status) : ended->error();
    const HttpAnswer::EndVerdict verdict = answer.judgeEnd(error, resumeFrom);
    switch (verdict.action) {
    case HttpAnswer::EndVerdict::Action::FetchWhole:
        end.action = End::Action::FetchWhole;
        break;
    case HttpAnswer::EndVerdict::Action::Fail:
        end.ending = verdict.ending;
        end.reason = errorBodyCut ? cutErrorBodyText(ended, answer.status) : ended->errorString();
        end.transient = verdict.transient;
        if (verdict.ending == Ending::Redirected)
            end.redirectTarget =
                ended->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        break;
    case HttpAnswer::EndVerdict::Action::Complete:
        end.action = End::Action::Complete;
        end.digest = hash.digestText();
        break;
    }
    emit finished(end);
}

QString FileRequest::fileError() const
{
    return QString::fromLocal8Bit(part->errorString().c_str());
}
