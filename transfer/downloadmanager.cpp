#include "transfer/downloadmanager.h"

#include <QDateTime>
#include <QFile>
#include <QUrl>

#include <memory>
#include <vector>

#include "files/localfile.h"
#include "serverurl/patchserverurl.h"
#include "verify/chunkindex.h"
#include "verify/urlpath.h"

namespace {

// Texts one after another, each ending where ends says.
struct PackedTexts
{
    std::string bytes;
    std::vector<std::size_t> ends;
};

} // namespace

DownloadManager::DownloadManager(QObject *parent)
    : DownloadManager(patchServerBaseUrl(), parent)
{}

DownloadManager::DownloadManager(const QString &baseUrl, QObject *parent)
    : QObject(parent)
    , baseUrl(baseUrl)
    , basePathLength(
          int(percentDecodedPath(QUrl::fromEncoded(baseUrl.toLocal8Bit(), QUrl::TolerantMode)
                                     .path(QUrl::FullyEncoded)
                                     .toStdString())
                  .size()))
    , queue(defaultLimits(baseUrl))
{
    connect(&queue, &DownloadQueue::entryStarted, this, &DownloadManager::updateProgressLabel);
    connect(&queue, &DownloadQueue::progress, this, &DownloadManager::updateProgress);
    connect(&queue, &DownloadQueue::entryReported, this, &DownloadManager::entryReported);
    connect(&queue, &DownloadQueue::drained, this, &DownloadManager::drained);
    connect(&queue, &DownloadQueue::nothingQueued, this, &DownloadManager::finished);
}

DownloadManager::DownloadManager(const QStringList &hosts, QObject *parent)
    : DownloadManager(hosts.value(0), parent)
{
    otherHosts = hosts.mid(1);
}

void DownloadManager::setHeldOpenCheck(std::function<bool(unsigned long)> check)
{
    heldOpen = std::move(check);
}

DownloadQueue::Limits DownloadManager::defaultLimits()
{
    DownloadQueue::Limits limits;
    limits.inFlight = PATCHER_TRANSFERS_IN_FLIGHT;
    limits.resumeThreshold = 8 * 1024 * 1024;
    return limits;
}

DownloadQueue::Limits DownloadManager::defaultLimits(const QString &baseUrl)
{
    DownloadQueue::Limits limits = defaultLimits();
    // HTTP/2 streams share one connection and cost the server little; 8 at
    // once leave a round trip's wait between small files.
    if (baseUrl.startsWith(QLatin1String("https:"), Qt::CaseInsensitive))
        limits.inFlight = PATCHER_HTTPS_TRANSFERS_IN_FLIGHT;
    return limits;
}

void DownloadManager::setLimits(const DownloadQueue::Limits &limits)
{
    queue.setLimits(limits);
}

void DownloadManager::append(const QStringList &urls)
{
    // Read when the first of these entries is made, from the event loop: by
    // then the caller's list of addresses, as long as the list and the cache
    // together for a huge list, is freed.
    listsToRead = true;
    appendedCount += urls.size();
    // Each entry is made when its transfer starts: a list of 200,000 files
    // then holds its addresses only, not 200,000 entries whole, and those
    // as UTF-8 in one text, a third of what the list's strings take.
    auto texts = std::make_shared<PackedTexts>();
    std::size_t characters = 0;
    for (const QString &url : urls)
        characters += std::size_t(url.size());
    texts->bytes.reserve(characters); // exact for ASCII addresses
    texts->ends.reserve(std::size_t(urls.size()));
    for (const QString &url : urls) {
        const QByteArray utf8 = url.toUtf8();
        texts->bytes.append(utf8.constData(), std::size_t(utf8.size()));
        texts->ends.push_back(texts->bytes.size());
    }
    queue.append(texts->ends.size(), [this, texts](std::size_t index) {
        readListsOnce();
        const std::size_t start = index == 0 ? 0 : texts->ends[index - 1];
        return entryFor(
            QString::fromUtf8(texts->bytes.data() + start, int(texts->ends[index] - start)));
    });
}

void DownloadManager::readListsOnce()
{
    if (!listsToRead)
        return;
    listsToRead = false;
    // Arrivals are noted by their entries in the list read before.
    if (!arrivals.empty())
        recordArrivals();
    else
        cacheToLoad = true;
    expectedDigests = PackedPatchList::readFile("patchlist.txt");
}

DownloadQueue::Entry DownloadManager::entryFor(const QString &text) const
{
    DownloadQueue::Entry entry;
    entry.url = DownloadQueue::urlFromText(text);
    entry.localFile = localFileFor(entry.url);
    entry.localPath = QString::fromUtf8(entry.localFile.data(), int(entry.localFile.size()));
    entry.checkBody = bodyCheckFor(text, entry.localPath, entry.localFile);
    entry.heldOpen = heldOpen;
    addFallbacks(text, &entry);
    setChunkIndexFor(text, &entry);
    return entry;
}

QString DownloadManager::localPathFor(const QUrl &url) const
{
    const std::string path = localFileFor(url);
    return QString::fromUtf8(path.data(), int(path.size())); // a NUL byte stays in
}

std::string DownloadManager::localFileFor(const QUrl &url) const
{
    std::string path = percentDecodedPath(url.path(QUrl::FullyEncoded).toStdString());
    // Only the count matters; a path shorter than the base path stays whole.
    if (int(path.size()) >= basePathLength)
        path.erase(0, std::size_t(basePathLength));
    // The same name the verification checked: localPathOf() of the listed path.
    path = normalLocalPath(path);
    return path.empty() ? std::string("download") : path;
}

// The same listed file on the other hosts; a file that is not listed would
// fail there as well.
void DownloadManager::addFallbacks(const QString &text, DownloadQueue::Entry *entry) const
{
    if (otherHosts.isEmpty() || !text.startsWith(baseUrl) ||
        !expectedDigests.digestFor(entry->localFile))
        return;
    entry->host = baseUrl;
    const QString listedPath = text.mid(baseUrl.size());
    for (const QString &host : otherHosts)
        entry->fallbacks.push_back({host, DownloadQueue::urlFromText(host + listedPath)});
}

std::function<QString(const std::string &)>
DownloadManager::bodyCheckFor(const QString &text, const QString &localPath,
                              const std::string &localFile) const
{
    // The digest listed for the very file that is written.
    std::optional<std::string> expected;
    if (text.startsWith(baseUrl) && text.size() > baseUrl.size())
        expected = expectedDigests.digestFor(localFile);
    if (!expected) {
        const QString unlisted = QStringLiteral("%1 is not listed in patchlist.txt").arg(localPath);
        return [unlisted](const std::string &) { return unlisted; };
    }
    return [listed = std::move(*expected), localPath](const std::string &digest) {
        if (digest == listed)
            return QString();
        return QStringLiteral("%1 does not match its digest in patchlist.txt").arg(localPath);
    };
}

void DownloadManager::setChunkIndexFor(const QString &text, DownloadQueue::Entry *entry) const
{
    if (!text.startsWith(baseUrl) || text.size() <= baseUrl.size())
        return;
    const std::optional<std::string> listed = expectedDigests.digestFor(entry->localFile);
    if (!listed)
        return;
    // Indexes lie beside the lists, named by the file's content.
    entry->listedDigest = *listed;
    entry->chunkIndexUrl =
        DownloadQueue::urlFromText(baseUrl + QString::fromStdString(ChunkIndex::pathFor(*listed)));
}

void DownloadManager::entryReported(const DownloadQueue::Entry &entry, const TransferResult &result)
{
    if (result.ending == TransferResult::Ending::InUse)
        emit fileHeldOpen(result.errorString);
    if (!result.succeeded())
        return;
    // As DigestCache::record() would, but without the whole cache at hand
    // all through the downloads: the stamp is taken now, the cache loaded
    // at the end.
    Arrival arrival;
    const std::optional<std::size_t> listed = expectedDigests.indexFor(entry.localFile);
    if (listed && expectedDigests.digest(*listed) == result.digest) {
        arrival.listed = std::uint32_t(*listed);
        arrival.regular = arrivalLook.inspect(entry.localFile) == LocalFile::Kind::Regular;
        if (arrival.regular)
            arrival.stamp = arrivalLook.stamp();
    } else {
        unlistedArrivals.emplace_back(entry.localFile, result.digest);
    }
    arrivals.push_back(arrival);
    emit updateTotalProgress(++succeededCount);
}

// Each arrival's note goes as soon as it is recorded, so the notes and the
// records they become are not held whole at once.
void DownloadManager::recordArrivals()
{
    if (cacheToLoad)
        digestCache.load(); // as the verification left it
    cacheToLoad = false;
    while (!arrivals.empty()) {
        const Arrival arrival = arrivals.front();
        arrivals.pop_front();
        if (arrival.listed == Arrival::unlisted) {
            const auto [path, digest] = std::move(unlistedArrivals.front());
            unlistedArrivals.pop_front();
            cacheChanged = digestCache.record(path, digest) || cacheChanged;
        } else if (!arrival.regular) {
            digestCache.remove(expectedDigests.localPath(arrival.listed));
        } else {
            const bool recorded =
                digestCache.insert(expectedDigests.localPath(arrival.listed), arrival.stamp,
                                   expectedDigests.digest(arrival.listed));
            cacheChanged = recorded || cacheChanged;
        }
    }
}

void DownloadManager::drained()
{
    arrivalLook = LocalFile(); // its folder stays open no longer
    recordArrivals();
    // Every file the verification found wanting has arrived: the whole list
    // matches as of now.
    if (succeededCount == appendedCount) {
        digestCache.markComplete({QDateTime::currentSecsSinceEpoch(), expectedDigests.size()});
        cacheChanged = true;
    }
    // A cache that cannot be written only costs the next start a full check.
    if (cacheChanged)
        digestCache.save();
    emit finished();
    emit updateProgressLabel(QStringLiteral("Finished"));
    emit updateProgress(100, 100, QString());
    emit activateStartButton();
}

void DownloadManager::startNextDownload() {}

void DownloadManager::downloadProgress(qint64, qint64) {}

void DownloadManager::downloadFinished() {}

void DownloadManager::downloadReadyRead() {}
