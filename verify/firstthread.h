#pragma once

#include <QByteArray>
#include <QStringList>
#include <QThread>

/// The verification worker of a patch run. On its own thread it reads
/// patchlist.txt and folders.txt from the current directory, creates the
/// listed folders and collects the server address (base URL + urlPathOf the
/// listed path) of every listed file that is missing or whose SHA-256 differs
/// from the list. Each file is checked under its local path
/// (PatchListEntry::localPath: the listed path decoded once).
///
/// A file whose stamp (size, times, identity) matches its record in the
/// digest cache (DigestCache) is taken to have the recorded digest; any other
/// is read. Unless stopped, the run ends by saving the cache anew with every
/// listed file it could tell the digest of. setFullCheck(true) ignores the
/// old cache and reads every file.
///
/// At the end of a run it emits updateTotalProgressMaximumValue(n) and then
/// afterFirstThread(list), each exactly once, whatever went wrong on the way:
/// - a folder that cannot be created, or that lies below a link, is skipped;
///   files in it are still tested and listed (their download is then refused
///   or fails);
/// - a file that is not a regular file, is a link or lies below one, whose
///   status cannot be read for a reason other than its absence, or that
///   cannot be read to its end is listed: it is not known to be up to date.
///   Links are never followed, and nothing but a regular file is opened.
///
/// Stop: requestInterruption() is honoured between folders, between files and
/// about every MiB while a file is hashed. A stopped run emits NOTHING, not
/// even a partial list, since its owner is quitting or launching the game and
/// a partial list would start downloads. Folders made so far stay.
class firstThread : public QThread
{
    Q_OBJECT

public:
    explicit firstThread(QObject *parent = nullptr); // base URL = patchServerBaseUrl()
    firstThread(const QString &baseUrl, QObject *parent);

    // Before start(): true reads every file whatever the cache says.
    void setFullCheck(bool on);
    bool isFullCheck() const;

signals:
    void afterFirstThread(QStringList);
    void updateTotalProgressMaximumValue(int);

protected:
    void run() override;

private:
    QByteArray baseUrl; // UTF-8; every listed path is appended as urlPathOf() gives it
    bool fullCheck = false;
};
