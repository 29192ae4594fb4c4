#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <string>
#include <vector>

class HostFailures;

/// Where one file may come from: the host its URL lies under, then the same
/// file on the other hosts in turn. A host that failed too many files of the
/// run is passed over, except the last, so that every file is asked for
/// somewhere. A kept part's validator holds only on the host that gave it.
class TransferSources
{
public:
    struct Source
    {
        QString host;
        QUrl url;
    };

    // host empty: one host and no other.
    TransferSources(QString host, QUrl url, std::vector<Source> fallbacks, QUrl chunkIndexUrl);

    // Shared by the jobs of one run; may be null.
    void setHostFailures(HostFailures *failures) { hostFailures = failures; }

    // The first source whose host is not passed over.
    void useFirst() { useFrom(0); }
    // Counts a failure against the current host and moves to the next
    // usable one; false when none is left.
    bool failOver();

    const QString &host() const { return hostAt(current); }
    const QUrl &url() const { return current == 0 ? first.url : fallbacks[current - 1].url; }
    // The file's chunk index on the current host.
    QUrl chunkIndexUrl() const;

    // The part's note for a validator of the current host, and the
    // validator a note holds for it (empty: none).
    std::string resumeNoteFor(const QString &validator) const;
    std::string validatorFrom(const std::string &note) const;

    // The GET of the current source, for the bytes as they are: a part of
    // resumeFrom bytes is continued with a range, and with the validator its
    // note holds for this host.
    QNetworkRequest request(qint64 resumeFrom, const std::string &partNote) const;
    // Any GET of the patcher, to url: the bytes as they are, never a
    // redirect followed.
    static QNetworkRequest requestFor(const QUrl &url);

private:
    bool useFrom(std::size_t index);
    std::size_t count() const { return 1 + fallbacks.size(); }
    const QString &hostAt(std::size_t index) const
    {
        return index == 0 ? first.host : fallbacks[index - 1].host;
    }

    Source first;
    std::vector<Source> fallbacks;
    QUrl firstChunkIndexUrl;
    HostFailures *hostFailures = nullptr;
    std::size_t current = 0;
};
