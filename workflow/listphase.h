#pragma once

#include <QString>
#include <QStringList>

#include "transfer/transferresult.h"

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
};
