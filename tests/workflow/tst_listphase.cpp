// What the run does after each list and after the signature check: go on,
// ask the next host, or stop with a sentence and RETRY, or with START playing
// the installed version where the failure was the server's and a complete
// run left the game as it is now.
#include <QtTest>

#include "tests/support/testregistry.h"
#include "tests/workflow/runverdicttext.h"
#include "workflow/listphase.h"
#include "workflow/serverhosts.h"

// Checks, row by row, how the outcome of a list transfer or of the signature check turns into a
// decision: carry on, ask another host, or stop and offer RETRY or START. Two tests look at the
// bare start offer, the other two at a full RunVerdict, which runVerdictText turns into one string
// so that a single comparison covers its parts and their order. QtTest runs each data function
// first and then its test once per row, fetching columns by name. The metatype declarations let
// both enums travel through those columns. Hosts are plain strings here, and the installed version
// comes from a counting reader.
Q_DECLARE_METATYPE(TransferResult::Ending)
Q_DECLARE_METATYPE(SignedListCheck::Outcome)

namespace {

// 2026-12-18 02:50:00 UTC
constexpr qint64 finishedAt = 1797562200;
// Must agree with finishedAt to the second. That value lies 10200 seconds into its UTC day, which
// is 2 hours and 50 minutes, hence 02:50:00. Changing one without the other fails the rows that
// expect START to play.
const QString playLine =
    QStringLiteral("Playing the installed version: the last patch run finished at "
                   "2026-12-18 02:50:00 UTC.");
// The order is the order of asking. Rows refer to a host by its index, and the expected verdicts
// quote these strings, trailing slash included.
const QStringList allHosts{QStringLiteral("http://primary/"), QStringLiteral("http://mirror1/"),
                           QStringLiteral("http://mirror2/")};

// The first hostCount hosts, the one at current being asked.
ServerHosts hostsAt(int hostCount, int current)
{
    // Takes the front of the list, so hostCount may be 1 to 3 and current has to stay below it.
    // hostsAt(3, 1) steps once: mirror1 is being asked and mirror2 is still left. hostsAt(2, 1)
    // stands at the last host with none to follow.
    ServerHosts hosts(allHosts.mid(0, hostCount));
    for (int i = 0; i < current; ++i)
        hosts.moveToNext();
    return hosts;
}

// Counts the reads of the installed version: the digest cache is loaded only
// where the run ends, and once.
struct ReadCount
{
    // Raised by the lambda through the captured pointer, so the count is read from this same
    // object after the call under test.
    int calls = 0;
    // When false, completeSince keeps the value a fresh Installed has, which is how a game without
    // a finished run looks to ListPhase.
    bool complete = false;
    // The returned function holds a pointer to this object, so the ReadCount has to outlive it and
    // must not be replaced by a copy in between. The tests keep it as a local variable that lives
    // past the call.
    ListPhase::InstalledReader reader()
    {
        return [this] {
            ++calls;
            // fullCheck is left at its default here, so the verdict tests do not cover that
            // switch; offerAfterListFailure does, by filling Installed itself.
            ListPhase::Installed installed;
            if (complete)
                installed.completeSince = finishedAt;
            return installed;
        };
    }
};

// A failing check in here returns from this helper only, not from the test that called it. QtTest
// still records the failure, and both callers make this their last step, so nothing runs on a
// false premise.
void checkInstalledRead(const RunVerdict &verdict, int calls)
{
    // Zero reads are accepted on a stop too: where the failure lies in the game folder, the offer
    // is RETRY whatever the installed version says, so reading it is optional.
    QVERIFY2(calls <= 1, "the installed version was read more than once");
    // A run that carries on or turns to another host has not ended, so loading the digest cache
    // there would be wasted work. One read is enough to fail this.
    if (verdict.goesOn || verdict.nextHost)
        QCOMPARE(calls, 0);
}

} // namespace

// The private slots pair up by name: QtTest takes the rows for a slot from the one with the same
// name plus _data. Renaming one of a pair leaves the test without rows, and its QFETCH calls then
// fail.
class tst_listphase : public QObject
{
    Q_OBJECT

private slots:
    void offerAfterListFailure_data();
    void offerAfterListFailure();
    void offerAfterRefusedSet_data();
    void offerAfterRefusedSet();
    void afterList_data();
    void afterList();
    void afterSignatureCheck_data();
    void afterSignatureCheck();
};

// START may play only when three things hold together: the failure was the server's, a complete
// run is on record, and no full check was asked for. The rows start from a case where all hold and
// then break one condition at a time.
void tst_listphase::offerAfterListFailure_data()
{
    using Ending = TransferResult::Ending;
    QTest::addColumn<Ending>("failure");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("fullCheck");
    QTest::addColumn<bool>("plays");
    QTest::newRow("unreachable, complete") << Ending::Unreachable << true << false << true;
    QTest::newRow("HTTP error, complete") << Ending::Refused << true << false << true;
    QTest::newRow("redirect, complete") << Ending::Redirected << true << false << true;
    QTest::newRow("damaged list, complete") << Ending::Damaged << true << false << true;
    QTest::newRow("unreachable, no complete run") << Ending::Unreachable << false << false << false;
    QTest::newRow("damaged list, no complete run") << Ending::Damaged << false << false << false;
    // Same failure and same complete run as the first row; the full check alone takes the offer
    // away.
    QTest::newRow("unreachable, --full-check") << Ending::Unreachable << true << true << false;
    // These last three endings concern the local folder or a file in use. A complete run is on
    // record in each, so the false in the last column can only come from the ending.
    QTest::newRow("folder not writable") << Ending::LocalFile << true << false << false;
    QTest::newRow("list cannot be saved") << Ending::CannotOpen << true << false << false;
    QTest::newRow("held open") << Ending::InUse << true << false << false;
}

void tst_listphase::offerAfterListFailure()
{
    QFETCH(TransferResult::Ending, failure);
    QFETCH(bool, complete);
    QFETCH(bool, fullCheck);
    QFETCH(bool, plays);
    // Both fields are set from the row, so this test does not depend on what a fresh Installed
    // holds for fullCheck.
    ListPhase::Installed installed;
    installed.fullCheck = fullCheck;
    if (complete)
        installed.completeSince = finishedAt;
    const ListPhase::StartOffer offer = ListPhase::afterListFailure(failure, installed);
    QCOMPARE(offer.playInstalled, plays);
    // The line and the offer go together: a refused offer must leave the line empty, or the
    // console would announce a game that START does not play.
    QCOMPARE(offer.consoleLine, plays ? playLine : QString());
}

void tst_listphase::offerAfterRefusedSet_data()
{
    using Outcome = SignedListCheck::Outcome;
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("plays");
    // The first six outcomes all blame the set the server gave, so a complete run is enough to
    // offer START for each of them.
    QTest::newRow("not signed") << Outcome::Missing << true << true;
    QTest::newRow("broken signature") << Outcome::Broken << true << true;
    QTest::newRow("unknown key") << Outcome::ForeignKey << true << true;
    QTest::newRow("invalid signature") << Outcome::Mismatch << true << true;
    QTest::newRow("expired") << Outcome::Expired << true << true;
    QTest::newRow("older set") << Outcome::Older << true << true;
    QTest::newRow("expired, no complete run") << Outcome::Expired << false << false;
    // Recording the serial is a local write. Like the local endings of a transfer, it withholds
    // START although a complete run exists.
    QTest::newRow("serial not recorded") << Outcome::RecordFailed << true << false;
}

void tst_listphase::offerAfterRefusedSet()
{
    QFETCH(SignedListCheck::Outcome, outcome);
    QFETCH(bool, complete);
    QFETCH(bool, plays);
    ListPhase::Installed installed;
    if (complete)
        installed.completeSince = finishedAt;
    const ListPhase::StartOffer offer = ListPhase::afterRefusedSet(outcome, installed);
    QCOMPARE(offer.playInstalled, plays);
    QCOMPARE(offer.consoleLine, plays ? playLine : QString());
}

void tst_listphase::afterList_data()
{
    using Ending = TransferResult::Ending;
    QTest::addColumn<Ending>("failure");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("signedLists");
    QTest::addColumn<int>("hostCount");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("verdict");

    const QString patch = QStringLiteral("patchlist.txt");
    const QString folders = QStringLiteral("folders.txt");
    const QString signature = QStringLiteral("patchlist.sig");
    // Expected verdicts are put together from these pieces in a fixed order: the stop, a Failed
    // line if there is one, the removal of the lists, the failed host, then either the next host
    // or a sentence, the details, and last RETRY or START.
    const QString stops = QStringLiteral("stops | lists removed | ");
    const QString details = QStringLiteral(" | details: why");
    const QString plays = QStringLiteral(" | START plays | said: ") + playLine;
    const QString sentNoList = QStringLiteral("sentence: The server sent no patch list.");
    const QString unreachable = QStringLiteral("sentence: Cannot reach the patch server.");

    // The row has a complete run on purpose: even so, a list that arrived must not cause a read of
    // the installed version.
    QTest::newRow("patch list arrived")
        << Ending::None << patch << 200 << false << 1 << 0 << true << QStringLiteral("goes on");
    QTest::newRow("patch list unreachable")
        << Ending::Unreachable << patch << 0 << false << 1 << 0 << false
        << stops + unreachable + details + QStringLiteral(" | RETRY");
    QTest::newRow("patch list unreachable, complete run")
        << Ending::Unreachable << patch << 0 << false << 1 << 0 << true
        << stops + unreachable + details + plays;
    QTest::newRow("patch list 404") << Ending::Refused << patch << 404 << false << 1 << 0 << false
                                    << stops + sentNoList + details + QStringLiteral(" | RETRY");
    QTest::newRow("patch list redirected, complete run")
        << Ending::Redirected << patch << 302 << false << 1 << 0 << true
        << stops + sentNoList + details + plays;
    // With a single host the sentence can name the damage itself. The row for the last of two
    // hosts has the same ending and expects the general sentence about reaching the server.
    QTest::newRow("patch list damaged")
        << Ending::Damaged << patch << 200 << false << 1 << 0 << false
        << stops + QStringLiteral("sentence: The patch list is damaged.") + details +
               QStringLiteral(" | RETRY");
    // The game folder's fault: no other host does better, and RETRY it is.
    QTest::newRow("patch list cannot be saved, mirror left")
        << Ending::LocalFile << patch << 200 << false << 2 << 0 << true
        << stops + QStringLiteral("sentence: Cannot write to the game folder.") + details +
               QStringLiteral(" | RETRY");
    QTest::newRow("patch list held open")
        << Ending::InUse << patch << 200 << false << 1 << 0 << true
        << stops + QStringLiteral("sentence: Close the game before patching.") + details +
               QStringLiteral(" | RETRY");
    // With a host left there is neither a sentence nor a button: the details are kept, the failed
    // host is named, and the complete run is not looked up.
    QTest::newRow("patch list unreachable, mirror left")
        << Ending::Unreachable << patch << 0 << false << 3 << 0 << true
        << stops + QStringLiteral("host failed: http://primary/ | next host") + details;
    QTest::newRow("patch list unreachable, second mirror left")
        << Ending::Unreachable << patch << 0 << false << 3 << 1 << true
        << stops + QStringLiteral("host failed: http://mirror1/ | next host") + details;
    // Past several hosts the one that failed last is no better a guide.
    QTest::newRow("patch list damaged on the last host")
        << Ending::Damaged << patch << 200 << false << 2 << 1 << true
        << stops + QStringLiteral("host failed: http://mirror1/ | ") + unreachable + details +
               plays;
    // Without signatures the folder list is optional, so its absence does not stop the run. The
    // two rows after this one show that a remaining host is still asked first, and that the run
    // goes on once the last one has answered 404 as well.
    QTest::newRow("folder list 404, unsigned") << Ending::Refused << folders << 404 << false << 1
                                               << 0 << false << QStringLiteral("goes on");
    QTest::newRow("folder list 404, unsigned, mirror left")
        << Ending::Refused << folders << 404 << false << 2 << 0 << false
        << stops + QStringLiteral("host failed: http://primary/ | next host") + details;
    QTest::newRow("folder list 404, unsigned, last host")
        << Ending::Refused << folders << 404 << false << 2 << 1 << false
        << QStringLiteral("goes on");
    // Signed lists make folders.txt compulsory, because the signature cannot be checked without
    // it. The same 404 that was let through above now stops the run and adds a Failed line.
    QTest::newRow("folder list 404, signed")
        << Ending::Refused << folders << 404 << true << 1 << 0 << false
        << QStringLiteral("stops | Failed: the signed patch lists cannot be checked without "
                          "folders.txt | lists removed | sentence: The server sent no folder "
                          "list.") +
               details + QStringLiteral(" | RETRY");
    QTest::newRow("folder list damaged, signed, complete run")
        << Ending::Damaged << folders << 200 << true << 1 << 0 << true
        << QStringLiteral("stops | Failed: the signed patch lists cannot be checked without "
                          "folders.txt | lists removed | sentence: The folder list is damaged.") +
               details + plays;
    // An optional list still stops the run when the fault is local: the ending is looked at before
    // the question whether the list may be missing.
    QTest::newRow("folder list cannot be saved, unsigned")
        << Ending::CannotOpen << folders << 0 << false << 1 << 0 << true
        << stops + QStringLiteral("sentence: Cannot write to the game folder.") + details +
               QStringLiteral(" | RETRY");
    // No signature on the server is the signature check's to report.
    QTest::newRow("signature 404") << Ending::Refused << signature << 404 << true << 2 << 0 << true
                                   << QStringLiteral("goes on");
    // 410 is treated as 404 is: the server has no signature. 503 in the next row says nothing
    // about whether one exists, so that run stops here instead of going on to the check.
    QTest::newRow("signature 410") << Ending::Refused << signature << 410 << true << 1 << 0 << true
                                   << QStringLiteral("goes on");
    QTest::newRow("signature 503")
        << Ending::Refused << signature << 503 << true << 1 << 0 << false
        << stops + QStringLiteral("sentence: The server sent no list signature.") + details +
               QStringLiteral(" | RETRY");
    QTest::newRow("signature cut short, complete run")
        << Ending::Damaged << signature << 200 << true << 1 << 0 << true
        << stops + QStringLiteral("sentence: The patch list signature is broken.") + details +
               plays;
}

void tst_listphase::afterList()
{
    QFETCH(TransferResult::Ending, failure);
    QFETCH(QString, file);
    QFETCH(int, status);
    QFETCH(bool, signedLists);
    QFETCH(int, hostCount);
    QFETCH(int, current);
    QFETCH(bool, complete);
    QFETCH(QString, verdict);

    ReadCount installed;
    installed.complete = complete;
    // The last member, "why", is the transfer's own explanation; it has to come back unchanged
    // behind "details:" in the stopping verdicts.
    const RunVerdict actual =
        ListPhase::afterList({failure, file, status, QStringLiteral("why")}, signedLists,
                             hostsAt(hostCount, current), installed.reader());
    // Compared first because it says more: if the text differs the test returns here, and the read
    // count is not checked for that row.
    QCOMPARE(runVerdictText(actual), verdict);
    checkInstalledRead(actual, installed.calls);
}

void tst_listphase::afterSignatureCheck_data()
{
    using Outcome = SignedListCheck::Outcome;
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("hostCount");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("verdict");

    // The reason appears twice in these verdicts, once as the Failed line and once as the details,
    // since both are built from the one string handed in.
    const QString stops = QStringLiteral("stops | Failed: why | lists removed | ");
    const QString details = QStringLiteral(" | details: why");
    const QString plays = QStringLiteral(" | START plays | said: ") + playLine;
    // A second host is available in this row, to show that an accepted set does not lead to
    // another being asked.
    QTest::newRow("accepted") << Outcome::Accepted << 2 << 0 << true << QStringLiteral("goes on");
    QTest::newRow("not signed") << Outcome::Missing << 1 << 0 << false
                                << stops +
                                       QStringLiteral("sentence: The patch list is not signed.") +
                                       details + QStringLiteral(" | RETRY");
    QTest::newRow("unknown key, complete run")
        << Outcome::ForeignKey << 1 << 0 << true
        << stops + QStringLiteral("sentence: Lists signed by an unknown key.") + details + plays;
    QTest::newRow("expired, complete run")
        << Outcome::Expired << 1 << 0 << true
        << stops + QStringLiteral("sentence: The patch lists have expired.") + details + plays;
    QTest::newRow("older set") << Outcome::Older << 1 << 0 << false
                               << stops +
                                      QStringLiteral(
                                          "sentence: Server version is older than yours.") +
                                      details + QStringLiteral(" | RETRY");
    // The game folder's fault: RETRY, whatever the last run left.
    QTest::newRow("serial not recorded, complete run")
        << Outcome::RecordFailed << 1 << 0 << true
        << stops + QStringLiteral("sentence: Cannot record the installed version.") + details +
               QStringLiteral(" | RETRY");
    // A set that fails the check is treated like a list that failed to arrive: while a host is
    // left, its set is tried before anything is offered to the player.
    QTest::newRow("invalid signature, mirror left")
        << Outcome::Mismatch << 2 << 0 << true
        << stops + QStringLiteral("host failed: http://primary/ | next host") + details;
    // The last host's own sentence: every host gave a set, none passed.
    QTest::newRow("invalid signature on the last host, complete run")
        << Outcome::Mismatch << 2 << 1 << true
        << stops +
               QStringLiteral("host failed: http://mirror1/ | sentence: The patch list signature "
                              "is invalid.") +
               details + plays;
}

void tst_listphase::afterSignatureCheck()
{
    QFETCH(SignedListCheck::Outcome, outcome);
    QFETCH(int, hostCount);
    QFETCH(int, current);
    QFETCH(bool, complete);
    QFETCH(QString, verdict);

    ReadCount installed;
    installed.complete = complete;
    // Takes no file name or status, unlike afterList: by now the transfers are over and the
    // outcome alone decides, together with the hosts left and the installed version.
    const RunVerdict actual = ListPhase::afterSignatureCheck(
        outcome, QStringLiteral("why"), hostsAt(hostCount, current), installed.reader());
    QCOMPARE(runVerdictText(actual), verdict);
    checkInstalledRead(actual, installed.calls);
}

PATCHER_TEST_CLASS(tst_listphase)
#include "tst_listphase.moc"
