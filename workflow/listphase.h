#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "transfer/transferresult.h"
#include "verify/signedlistcheck.h"

/// The list phase's decisions, apart from the window: which lists to fetch,
/// and whether the run goes on after one of them failed.
class ListPhase
{
public:
    // What a failed list means for the run.
    struct Verdict
    {
        bool goesOn = true;
        // The server failed it (not the game folder): another host may not.
        bool serverSide = false;
        // A "Failed:" line of the window's own, before it stops; empty: none.
        QString failureLine;
        // What the window says when the run stops.
        QString sentence;
    };

    // patchlist.txt, folders.txt and, for signed lists, the signature, in
    // the order they are fetched.
    static QStringList listUrls(const QString &baseUrl, bool signedLists);

    // After each list: failure is the list downloader's first failure, file
    // the list it was, status its last HTTP status. While another host is
    // left, a missing folder list sends the run there rather than on.
    static Verdict afterList(TransferResult::Ending failure, const QString &file, int status,
                             bool signedLists, bool anotherHostLeft = false);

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

private:
    static StartOffer playIfUnchanged(const Installed &installed);
};
