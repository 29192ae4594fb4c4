#include "workflow/listphase.h"

#include <QDateTime>

#include "verify/listsignature.h"
#include "workflow/serverhosts.h"

namespace {

const QLatin1String folderList("folders.txt");

} // namespace

QStringList ListPhase::listUrls(const QString &baseUrl, bool signedLists)
{
    QStringList urls{baseUrl + QStringLiteral("patchlist.txt"), baseUrl + folderList};
    if (signedLists)
        urls << baseUrl + QLatin1String(ListSignature::fileName);
    return urls;
}

// patchlist.txt is all the run has to go by: without it whole, the
// installation cannot be checked, and a run that went on would report an
// unchecked installation as up to date. A folder list that the server did
// not give costs only the folders (their files then fail one by one), except
// where the signature must cover it.
RunVerdict ListPhase::afterList(const ListFailure &failure, bool signedLists,
                                const ServerHosts &hosts, const InstalledReader &installed)
{
    RunVerdict verdict;
    if (failure.ending == TransferResult::Ending::None)
        return verdict;
    const bool serverSide = !TransferResult::isLocal(failure.ending);
    if (serverSide && signedLists && failure.file == QLatin1String(ListSignature::fileName)) {
        // No signature on the server is the signature check's to report; a
        // server that failed to send it is not an unsigned set.
        if (failure.status == 404 || failure.status == 410)
            return verdict;
    } else if (serverSide && failure.file == folderList) {
        if (!signedLists && !hosts.hasNext())
            return verdict; // the transfer has printed its own "Failed:" line
        if (signedLists)
            verdict.consoleLine =
                QStringLiteral("the signed patch lists cannot be checked without folders.txt");
    }
    verdict.goesOn = false;
    // What did arrive goes, so the installation is left as it was.
    verdict.removesLists = true;
    verdict.details = failure.text;
    if (serverSide && askNextHost(hosts, &verdict))
        return verdict;
    // Past several hosts the one that failed last is no better a guide.
    verdict.sentence = serverSide && hosts.hasMirrors()
                           ? QStringLiteral("Cannot reach the patch server.")
                           : sentenceFor(failure.ending, failure.file);
    if (serverSide)
        offerStart(afterListFailure(failure.ending, installed()), &verdict);
    return verdict;
}

// A mirror's set passes the same check as the primary's or is not taken: the
// next host may hold the good one.
RunVerdict ListPhase::afterSignatureCheck(SignedListCheck::Outcome outcome, const QString &reason,
                                          const ServerHosts &hosts,
                                          const InstalledReader &installed)
{
    RunVerdict verdict;
    if (outcome == SignedListCheck::Outcome::Accepted)
        return verdict;
    verdict.goesOn = false;
    verdict.consoleLine = reason;
    verdict.removesLists = true;
    verdict.details = reason;
    if (askNextHost(hosts, &verdict))
        return verdict;
    verdict.sentence = QString::fromStdString(SignedListCheck::playerSentenceFor(outcome));
    offerStart(afterRefusedSet(outcome, installed()), &verdict);
    return verdict;
}

bool ListPhase::askNextHost(const ServerHosts &hosts, RunVerdict *verdict)
{
    if (!hosts.hasMirrors())
        return false;
    verdict->failedHost = hosts.current();
    verdict->nextHost = hosts.hasNext();
    return verdict->nextHost;
}

void ListPhase::offerStart(const StartOffer &offer, RunVerdict *verdict)
{
    if (!offer.playInstalled)
        return;
    verdict->button = RunVerdict::Button::PlayInstalled;
    verdict->playLine = offer.consoleLine;
}

// When patchlist.txt did arrive, "no patch list" would send the player and
// support after the wrong fault.
QString ListPhase::sentenceFor(TransferResult::Ending failure, const QString &file)
{
    using Ending = TransferResult::Ending;
    const bool folders = file == folderList;
    const bool signature = file == QLatin1String(ListSignature::fileName);
    switch (failure) {
    case Ending::Unreachable:
        return QStringLiteral("Cannot reach the patch server.");
    case Ending::Refused:
    case Ending::Redirected:
        return folders     ? QStringLiteral("The server sent no folder list.")
               : signature ? QStringLiteral("The server sent no list signature.")
                           : QStringLiteral("The server sent no patch list.");
    case Ending::Damaged:
        return folders     ? QStringLiteral("The folder list is damaged.")
               : signature ? QStringLiteral("The patch list signature is broken.")
                           : QStringLiteral("The patch list is damaged.");
    case Ending::LocalFile:
    case Ending::CannotOpen:
        return QStringLiteral("Cannot write to the game folder.");
    case Ending::InUse:
        return QStringLiteral("Close the game before patching.");
    case Ending::None:
    case Ending::Succeeded:
        break;
    }
    return QString();
}

// A server that is down, or sends a damaged, unsigned or stale set, must not
// keep a player with a whole installation from playing. A folder that cannot
// be written, or a game still running, is the player's to mend: RETRY.
ListPhase::StartOffer ListPhase::afterListFailure(TransferResult::Ending failure,
                                                  const Installed &installed)
{
    if (failure == TransferResult::Ending::None || failure == TransferResult::Ending::Succeeded ||
        TransferResult::isLocal(failure))
        return StartOffer();
    return playIfUnchanged(installed);
}

ListPhase::StartOffer ListPhase::afterRefusedSet(SignedListCheck::Outcome outcome,
                                                 const Installed &installed)
{
    using Outcome = SignedListCheck::Outcome;
    switch (outcome) {
    case Outcome::Missing:
    case Outcome::Broken:
    case Outcome::ForeignKey:
    case Outcome::Mismatch:
    case Outcome::Expired:
    case Outcome::Older:
        return playIfUnchanged(installed);
    case Outcome::Accepted:
    case Outcome::RecordFailed: // the game folder's fault, not the server's
        break;
    }
    return StartOffer();
}

ListPhase::StartOffer ListPhase::playIfUnchanged(const Installed &installed)
{
    StartOffer offer;
    if (installed.fullCheck || !installed.completeSince)
        return offer;
    offer.playInstalled = true;
    offer.consoleLine =
        QStringLiteral("Playing the installed version: the last patch run finished at %1.")
            .arg(QDateTime::fromSecsSinceEpoch(*installed.completeSince, Qt::UTC)
                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    return offer;
}
