#pragma once

#include <QString>
#include <QStringList>

/// The hosts that serve the patch set, in the order they are asked: the
/// patch server first, then its mirrors. All lists of one run come from one
/// host, and the files from the host the lists came from; when a host fails
/// the lists, the next one is asked for all of them afresh.
class ServerHosts
{
public:
    // Roots ending in "/", primary first; at least one.
    explicit ServerHosts(const QStringList &baseUrls);
    // The patch server and the mirrors this build names.
    static ServerHosts compiledIn();

    QString current() const;
    bool isPrimary() const { return index == 0; }
    bool hasMirrors() const { return hosts.size() > 1; }
    bool hasNext() const { return index + 1 < hosts.size(); }
    // Moves on to the next host; false when every host has been asked.
    bool moveToNext();

    // The current host and those after it, in order: where the files are
    // asked for.
    QStringList fromCurrent() const { return hosts.mid(index); }

    // The lists to ask the current host for, in order.
    QStringList listUrls(bool withSignature) const;

private:
    QStringList hosts;
    int index = 0;
};
