// What START offers once the lists failed: RETRY, or the installed version
// where the failure was the server's and a complete run left the game as it
// is now.
#include <QtTest>

#include "tests/support/testregistry.h"
#include "workflow/listphase.h"

Q_DECLARE_METATYPE(TransferResult::Ending)
Q_DECLARE_METATYPE(SignedListCheck::Outcome)

namespace {

// 2026-12-18 02:50:00 UTC
constexpr qint64 finishedAt = 1797562200;
const QString playLine =
    QStringLiteral("Playing the installed version: the last patch run finished at "
                   "2026-12-18 02:50:00 UTC.");

} // namespace

class tst_listphase : public QObject
{
    Q_OBJECT

private slots:
    void offerAfterListFailure_data();
    void offerAfterListFailure();
    void offerAfterRefusedSet_data();
    void offerAfterRefusedSet();
};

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
    QTest::newRow("unreachable, --full-check") << Ending::Unreachable << true << true << false;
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
    ListPhase::Installed installed;
    installed.fullCheck = fullCheck;
    if (complete)
        installed.completeSince = finishedAt;
    const ListPhase::StartOffer offer = ListPhase::afterListFailure(failure, installed);
    QCOMPARE(offer.playInstalled, plays);
    QCOMPARE(offer.consoleLine, plays ? playLine : QString());
}

void tst_listphase::offerAfterRefusedSet_data()
{
    using Outcome = SignedListCheck::Outcome;
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("plays");
    QTest::newRow("not signed") << Outcome::Missing << true << true;
    QTest::newRow("broken signature") << Outcome::Broken << true << true;
    QTest::newRow("unknown key") << Outcome::ForeignKey << true << true;
    QTest::newRow("invalid signature") << Outcome::Mismatch << true << true;
    QTest::newRow("expired") << Outcome::Expired << true << true;
    QTest::newRow("older set") << Outcome::Older << true << true;
    QTest::newRow("expired, no complete run") << Outcome::Expired << false << false;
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

PATCHER_TEST_CLASS(tst_listphase)
#include "tst_listphase.moc"
