#include "transfer/transfersources.h"

#include "transfer/hostfailures.h"

TransferSources::TransferSources(QString host, QUrl url, std::vector<Source> fallbacks,
                                 QUrl chunkIndexUrl)
    : first{std::move(host), std::move(url)}
    , fallbacks(std::move(fallbacks))
    , firstChunkIndexUrl(std::move(chunkIndexUrl))
{}

bool TransferSources::failOver()
{
    if (hostFailures)
        hostFailures->count(host());
    return useFrom(current + 1);
}

bool TransferSources::useFrom(std::size_t index)
{
    for (; index < count(); ++index) {
        const bool last = index + 1 == count();
        if (last || !hostFailures || !hostFailures->skipped(hostAt(index))) {
            current = index;
            return true;
        }
    }
    return false;
}

// An index lies on the same host as the file it describes.
QUrl TransferSources::chunkIndexUrl() const
{
    const QString text = firstChunkIndexUrl.toString(QUrl::FullyEncoded);
    if (current == 0 || !text.startsWith(first.host))
        return firstChunkIndexUrl;
    return QUrl(host() + text.mid(first.host.size()));
}

// Where there are several hosts, the note names the one that gave the
// validator.
std::string TransferSources::resumeNoteFor(const QString &validator) const
{
    if (first.host.isEmpty())
        return validator.toStdString();
    return (host() + QLatin1Char('\n') + validator).toStdString();
}

std::string TransferSources::validatorFrom(const std::string &note) const
{
    const std::size_t end = note.find('\n');
    // A note without a host is from a patcher that knew the patch server only.
    if (end == std::string::npos)
        return current == 0 ? note : std::string();
    if (note.compare(0, end, host().toStdString()) != 0)
        return std::string();
    return note.substr(end + 1);
}

QNetworkRequest TransferSources::requestFor(const QUrl &url)
{
    QNetworkRequest request(url);
    // Qt would ask for gzip and inflate it in memory: a small answer could
    // take gigabytes. Only the bytes as they are count.
    request.setRawHeader("Accept-Encoding", "identity");
    if (url.scheme() == QLatin1String("https"))
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    // A redirect is reported, whoever asked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QNetworkRequest TransferSources::request(qint64 resumeFrom, const std::string &partNote) const
{
    QNetworkRequest request = requestFor(url());
    if (resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        // Without a validator the digest alone decides whether the part fits.
        const std::string validator = validatorFrom(partNote);
        if (!validator.empty())
            request.setRawHeader("If-Range", QByteArray::fromStdString(validator));
    }
    return request;
}
