#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "transfer/transferresult.h"
#include "verify/signedlistcheck.h"
#include "workflow/runverdict.h"

class ServerHosts;

/// The list phase's decisions, apart from the window: which lists to fetch,
/// whether the run goes on after one of them failed or after the signature
/// check, on this host, on the next or not at all, and what START offers then.
class ListPhase
{
public:
    // patchlist.txt, folders.txt and, for signed lists, the signature, in
    // the order they are fetched.
    static QStringList listUrls(const QString &baseUrl, bool signedLists);

    // The list downloader's first failure: how it ended, which list it was,
    // the last HTTP status and the console's reason.
    struct ListFailure
    {
        TransferResult::Ending ending = TransferResult::Ending::None;
        QString file;
        int status = 0;
        QString text;
    };

    // The sentence names the list that failed.
    static QString sentenceFor(TransferResult::Ending failure, const QString &file);

    // The installation as the digest cache knows it when a run stopped.
    struct Installed
    {
        // --full-check: the player does not trust the cache.
        bool fullCheck = false;
        // When the last complete run finished (seconds since 1970, UTC),
        // where no file has changed since; none otherwise.
        std::optional<qint64> completeSince;
    };
    // What START offers after the lists failed for good. RETRY unless the
    // failure was the server's and the installation is still the one a
    // complete run left: then START plays it, and the console says so.
    struct StartOffer
    {
        bool playInstalled = false;
        QString consoleLine;
    };
    static StartOffer afterListFailure(TransferResult::Ending failure, const Installed &installed);
    // The same after a signed set was refused.
    static StartOffer afterRefusedSet(SignedListCheck::Outcome outcome, const Installed &installed);

    // Read only where the run stops for the server's fault: the digest
    // cache is not loaded for a run that goes on.
    using InstalledReader = std::function<Installed()>;

    // After each list, with the hosts as they stand. While another host is
    // left, a list the server failed sends the run there, a missing folder
    // list too.
    static RunVerdict afterList(const ListFailure &failure, bool signedLists,
                                const ServerHosts &hosts, const InstalledReader &installed);
    // After the signature check of a whole set; reason is its console line.
    static RunVerdict afterSignatureCheck(SignedListCheck::Outcome outcome, const QString &reason,
                                          const ServerHosts &hosts,
                                          const InstalledReader &installed);

private:
    static StartOffer playIfUnchanged(const Installed &installed);
    // Where mirrors are built in, the host is reported; true when the next
    // one is left to ask.
    static bool askNextHost(const ServerHosts &hosts, RunVerdict *verdict);
    static void offerStart(const StartOffer &offer, RunVerdict *verdict);
};
