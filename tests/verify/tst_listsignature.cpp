// The signature file's reader and the check of downloaded lists against it.
// Keys and signatures come from the openssl command line tool, so the
// patcher's verification is held against an independent Ed25519 signer.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <ctime>

#include "tests/support/opensslsigner.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/verify/signatureinvariants.h"
#include "verify/installedserial.h"
#include "verify/listsignature.h"
#include "verify/signedlistcheck.h"

using Outcome = SignedListCheck::Outcome;
// The data tables store values as QVariant, so an enum used in addColumn() and QFETCH has to be
// declared to Qt's type system.
Q_DECLARE_METATYPE(Outcome)
using Judged = ListSignature::Judgement::Outcome;
// Both classes call their enum Outcome. Judged is the verdict on texts passed in by the caller,
// while Outcome is the verdict of a whole run on the files in the current directory.
Q_DECLARE_METATYPE(Judged)

namespace {

// "data/a.dat " takes 11 bytes, so index 20, which the tables below alter, is the tenth digit of
// the digest and not part of the path.
const QByteArray patchListText =
    "data/a.dat 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae\n";
const QByteArray folderListText = "data\n";
// Two hex digits for each of 64 bytes. It has the right shape, which is enough for parse(), since
// that gets no key to verify anything with.
const QByteArray zeroSignature(128, '0');

// The fields are taken as text so that rows can write malformed numbers such as "01" or "+1". An
// empty expiry gives a version 1 file without an expires line, any other value a version 2 file
// with one.
QByteArray signatureFile(const QByteArray &keyId, const QByteArray &serial,
                         const QByteArray &signatureHex, const QByteArray &expiry = QByteArray())
{
    return signatureFileText(keyId, serial, signatureHex, expiry);
}

bool openssl(const QStringList &arguments)
{
    return runOpenssl(arguments);
}

// A key pair in the current directory: <name>.key (private), <name>.pem.
bool makeKey(const QString &name)
{
    // The && stops after a failed genpkey, so the second command does not run on a private key
    // that was not written.
    return openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                    QStringLiteral("ed25519"), QStringLiteral("-out"), name + ".key"}) &&
           openssl({QStringLiteral("pkey"), QStringLiteral("-in"), name + ".key",
                    QStringLiteral("-pubout"), QStringLiteral("-out"), name + ".pem"});
}

// patchlist.sig for these lists, signed by openssl with key <name>.key.
QByteArray signedFile(const QString &keyName, quint64 serial, const QByteArray &patchList,
                      const QByteArray &folderList, std::optional<quint64> expiry = std::nullopt)
{
    // Both files of the pair must exist, so makeKey() has to run first. judge() and check() take
    // an empty result as a failure to sign.
    return opensslSignatureFile(keyName + ".key", keyName + ".pem", serial, expiry, patchList,
                                folderList);
}

quint64 secondsFromNow(qint64 offset)
{
    // The sum is made in signed arithmetic so that a negative offset counts back from the clock:
    // at 1800000000, an offset of -3600 gives 1799996400.
    return quint64(qint64(std::time(nullptr)) + offset);
}

} // namespace

// Tests three layers: the text format (parse, text, utcText), the judgement on given texts at a
// given time, and the full check, which reads and writes files in the current directory. The slots
// share that directory and the two key pairs made once in initTestCase(), so init() must clear the
// patch files before each slot and each data row.
class tst_listsignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void parse_data();
    void parse();
    void textRoundTrip();
    void utcText_data();
    void utcText();
    void fuzzCorpus_data();
    void fuzzCorpus();
    void keyIdNeedsAnEd25519PublicKey_data();
    void keyIdNeedsAnEd25519PublicKey();
    void judge_data();
    void judge();
    void check_data();
    void check();
    void recordReplacesALinkWithoutFollowingIt();
    void twoSerialRecords_data();
    void twoSerialRecords();

private:
    // PEM text of own.pem, handed to judge() and SignedListCheck as the key they must accept. It
    // is set once in initTestCase() and only read afterwards.
    QString ownKey;
};

void tst_listsignature::initTestCase()
{
    // The key files stay for the whole run, because init() does not name them among the files it
    // removes. "other" is an equally valid Ed25519 pair, so rows that use it fail over whose key
    // it is and not over a bad signature.
    QVERIFY(makeKey(QStringLiteral("own")));
    QVERIFY(makeKey(QStringLiteral("other")));
    ownKey = QString::fromLatin1(readTestFile(QStringLiteral("own.pem")));
}

// QtTest calls this before every test function and every data row. Without it, a serial record
// left by one row would make a later row with a lower serial come out as Older.
void tst_listsignature::init()
{
    for (const char *name : {"patchlist.txt", "folders.txt", "patchlist.sig", "patchlist.serial",
                             "patchlist.serial.copy"})
        QFile::remove(QString::fromLatin1(name));
    // A row of twoSerialRecords() makes patchlist.serial a folder with another inside, which
    // QFile::remove() cannot delete. When there is no such folder this does nothing.
    QDir(QStringLiteral("patchlist.serial")).removeRecursively();
}

void tst_listsignature::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    const QByteArray key = "0123456789abcdef";
    // Several rows below edit this text by search and replace, so they depend on its spelling:
    // "signature 1" in the first line and a serial that starts with 1.
    const QByteArray good = signatureFile(key, "1718000000", zeroSignature);
    QTest::newRow("well formed") << good << true;
    QTest::newRow("serial 0") << signatureFile(key, "0", zeroSignature) << true;
    // 2^63-1 is the highest serial allowed, and the limit itself is included.
    QTest::newRow("largest serial")
        << signatureFile(key, "9223372036854775807", zeroSignature) << true;
    // This number still fits an unsigned 64-bit integer, so it is refused by the range rule and
    // not because it overflows.
    QTest::newRow("serial above 2^63-1")
        << signatureFile(key, "9223372036854775808", zeroSignature) << false;
    // This is 2^64, which wraps round to 0 in 64 bits. Without an overflow check it would pass as
    // serial 0, which is a valid one.
    QTest::newRow("serial of 20 digits")
        << signatureFile(key, "18446744073709551616", zeroSignature) << false;
    // Each number has one spelling: "0" passes, while a leading zero or a sign is refused even
    // where the value would be in range.
    QTest::newRow("serial with leading zero") << signatureFile(key, "01", zeroSignature) << false;
    QTest::newRow("negative serial") << signatureFile(key, "-1", zeroSignature) << false;
    QTest::newRow("serial with sign") << signatureFile(key, "+1", zeroSignature) << false;
    QTest::newRow("empty") << QByteArray() << false;
    // replace() edits in place, so the rows work on copies and leave the shared text as it is.
    // Version 2 demands an expires line, and a row further down shows that version 1 refuses one.
    QTest::newRow("version 2 without its expires line")
        << QByteArray(good).replace("signature 1", "signature 2") << false;
    QTest::newRow("version 3") << QByteArray(good).replace("signature 1", "signature 3") << false;
    const QByteArray expiring = signatureFile(key, "1718000000", zeroSignature, "1720592000");
    QTest::newRow("version 2 with an expiry") << expiring << true;
    // Zero is a real expiry, at the epoch, and not a way to write "none". A set without an expiry
    // is a version 1 file.
    QTest::newRow("expiry 0") << signatureFile(key, "1", zeroSignature, "0") << true;
    QTest::newRow("largest expiry")
        << signatureFile(key, "1", zeroSignature, "9223372036854775807") << true;
    // The expiry keeps the same range and spelling rules as the serial.
    QTest::newRow("expiry above 2^63-1")
        << signatureFile(key, "1", zeroSignature, "9223372036854775808") << false;
    QTest::newRow("expiry with leading zero")
        << signatureFile(key, "1", zeroSignature, "01720592000") << false;
    QTest::newRow("expiry not a number")
        << signatureFile(key, "1", zeroSignature, "2024-07-10") << false;
    QTest::newRow("expiry empty") << QByteArray(expiring).replace("expires 1720592000", "expires ")
                                  << false;
    QTest::newRow("expires line in version 1")
        << QByteArray(expiring).replace("signature 2", "signature 1") << false;
    // All five lines are present and well formed here; just their order is wrong.
    QTest::newRow("expires line after the signature")
        << QByteArray("corvan2-patch-signature 2\nkey " + key + "\nserial 1\ned25519 " +
                      zeroSignature + "\nexpires 5\n")
        << false;
    // Hex digits must be lowercase, so a signature has a single written form.
    QTest::newRow("uppercase hex") << signatureFile(key, "1", QByteArray(128, 'A')) << false;
    // 126 digits make 63 bytes, one short of an Ed25519 signature.
    QTest::newRow("short signature") << signatureFile(key, "1", QByteArray(126, '0')) << false;
    QTest::newRow("short key id") << signatureFile("0123", "1", zeroSignature) << false;
    // Lines end in LF alone, the last one included, and nothing may follow it. The next rows break
    // these rules one at a time.
    QTest::newRow("CRLF") << QByteArray(good).replace("\n", "\r\n") << false;
    QTest::newRow("no final LF") << good.left(good.size() - 1) << false;
    QTest::newRow("truncated") << good.left(good.size() / 2) << false;
    QTest::newRow("line after") << good + "comment\n" << false;
    QTest::newRow("lines swapped") << QByteArray("corvan2-patch-signature 1\nserial 1\nkey " + key +
                                                 "\ned25519 " + zeroSignature + "\n")
                                   << false;
    // Fields are parted by exactly one blank; the extra one is not skipped.
    QTest::newRow("two blanks") << QByteArray(good).replace("serial ", "serial  ") << false;
    // The escape \000 ends after three octal digits, so the literal is "serial", a NUL and "1".
    // The length 8 is given because QByteArray would otherwise stop at the NUL.
    QTest::newRow("NUL inside") << QByteArray(good).replace("serial 1",
                                                            QByteArray("serial\0001", 8))
                                << false;
}

void tst_listsignature::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    ListSignature signature;
    std::string error;
    // toStdString() goes by length, so the NUL in the last row reaches the parser instead of
    // cutting the text short.
    QCOMPARE(ListSignature::parse(text.toStdString(), &signature, &error), valid);
    // The error text is the second sign of failure: it must be filled when parsing fails and stay
    // empty when it succeeds.
    QCOMPARE(error.empty(), valid);
}

void tst_listsignature::textRoundTrip()
{
    ListSignature signature;
    signature.keyId = "0123456789abcdef";
    signature.serial = 1718000000;
    // The values wrap at 256: i = 51 gives 255 and i = 52 gives 4. The signature thus starts with
    // a NUL and holds bytes above 127, which hex coding through a signed char or a C string would
    // spoil.
    for (int i = 0; i < 64; ++i)
        signature.signature += char(i * 5);
    // One round without an expiry and one with it, since the expiry alone decides which version
    // text() writes.
    for (const std::optional<std::uint64_t> expiry :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1720592000)}) {
        signature.expiry = expiry;
        // A fresh object for each round, so that no field left from the round before can hide one
        // that parse() failed to set.
        ListSignature read;
        std::string error;
        QVERIFY(ListSignature::parse(signature.text(), &read, &error));
        QCOMPARE(read.keyId, signature.keyId);
        QCOMPARE(read.serial, signature.serial);
        QCOMPARE(read.expiry, expiry);
        QCOMPARE(read.signature, signature.signature);
        // rfind() with position 0 can match only at the very start, so a result of 0 means the
        // text begins with that version line.
        QCOMPARE(signature.text().rfind(
                     expiry ? "corvan2-patch-signature 2\n" : "corvan2-patch-signature 1\n", 0),
                 std::size_t(0));
    }
}

void tst_listsignature::utcText_data()
{
    QTest::addColumn<quint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << quint64(0) << QStringLiteral("1970-01-01 00:00:00 UTC");
    // 951782400 is midnight on 29 February 2000, 11016 days after the epoch, and 86399 more
    // seconds reach the last one of that day. The year 2000 is a leap year although it divides by
    // 100, because it also divides by 400.
    QTest::newRow("leap day") << quint64(951782400 + 86399)
                              << QStringLiteral("2000-02-29 23:59:59 UTC");
    // One second more would be 1798761600, which is 20819 full days and so the first second of
    // 2027.
    QTest::newRow("end of a year")
        << quint64(1798761599) << QStringLiteral("2026-12-31 23:59:59 UTC");
}

// Checked against Qt's calendar, which knows nothing of our formula.
void tst_listsignature::utcText()
{
    QFETCH(quint64, seconds);
    QFETCH(QString, text);
    // The table's text is compared with our result and then with Qt's, so a mistyped expectation
    // cannot pass by agreeing with a mistake in our code.
    QCOMPARE(QString::fromStdString(ListSignature::utcText(seconds)), text);
    QCOMPARE(QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC)
                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                 QStringLiteral(" UTC"),
             text);
}

// Every input of the fuzz corpus, seeds and inputs that once broke the
// reader, checked in the normal test run.
void tst_listsignature::fuzzCorpus_data()
{
    QTest::addColumn<QString>("fileName");
    const QDir corpus(QStringLiteral(PROJECT_SOURCE_DIR "/tests/data/fuzz-signature"));
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    // A missing directory also gives an empty list, so this catches a wrong source path as well as
    // an empty corpus.
    QVERIFY2(!names.isEmpty(), "the fuzz corpus is missing");
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << corpus.filePath(name);
}

void tst_listsignature::fuzzCorpus()
{
    QFETCH(QString, fileName);
    const QByteArray text = readTestFile(fileName);
    // The view carries its length, so corpus files with NUL bytes are checked to their end. An
    // empty answer means that every invariant held.
    const std::string problem =
        checkSignatureInvariants(std::string_view(text.constData(), std::size_t(text.size())));
    QVERIFY2(problem.empty(), problem.c_str());
}

void tst_listsignature::keyIdNeedsAnEd25519PublicKey_data()
{
    QTest::addColumn<QString>("pemFile");
    QTest::addColumn<bool>("valid");
    QTest::newRow("public key") << QStringLiteral("own.pem") << true;
    // A private key is refused even though it belongs to the very pair whose public half passes.
    QTest::newRow("private key") << QStringLiteral("own.key") << false;
    QTest::newRow("EC public key") << QStringLiteral("ec.pem") << false;
    // No file of this name is made, so there is no key to read and the id must come back empty.
    QTest::newRow("nothing") << QStringLiteral("missing.pem") << false;
}

void tst_listsignature::keyIdNeedsAnEd25519PublicKey()
{
    QFETCH(QString, pemFile);
    QFETCH(bool, valid);
    // Just one row needs this key, so it is made here and not in initTestCase(). It is a proper
    // public key in PEM form, so the row tests the refusal of another algorithm and not of damaged
    // text.
    if (pemFile == QLatin1String("ec.pem")) {
        QVERIFY(
            openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                     QStringLiteral("-out"), QStringLiteral("ec.key")}));
        QVERIFY(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), QStringLiteral("ec.key"),
                         QStringLiteral("-pubout"), QStringLiteral("-out"), pemFile}));
    }
    const std::string id = ListSignature::keyIdOfPublicKey(readTestFile(pemFile).toStdString());
    QCOMPARE(!id.empty(), valid);
    // 16 characters is the length of the key ids that parse() accepts; "0123" is refused there as
    // too short.
    if (valid)
        QCOMPARE(id.size(), std::size_t(16));
}

void tst_listsignature::judge_data()
{
    // "key [expires=N]": signed by that key over the original lists, a
    // version 2 file when it expires N seconds after the fixed "now" below.
    QTest::addColumn<QByteArray>("signature"); // or "none": no file, "junk": not one
    QTest::addColumn<QByteArray>("servedPatchList");
    QTest::addColumn<quint64>("clockMargin");
    QTest::addColumn<Judged>("outcome");

    const QByteArray p = patchListText;
    QByteArray changed = p;
    // Here '8' becomes 'a'. The choice of two letters makes sure that the byte differs whatever
    // the digest holds, and both are hex digits, so the list stays well formed and just the
    // signature can tell.
    changed[20] = changed[20] == 'a' ? 'b' : 'a';
    QTest::newRow("no file") << QByteArray("none") << p << quint64(0) << Judged::Missing;
    QTest::newRow("not a signature file")
        << QByteArray("junk") << p << quint64(0) << Judged::Broken;
    QTest::newRow("another key") << QByteArray("other") << p << quint64(0) << Judged::ForeignKey;
    QTest::newRow("lists changed")
        << QByteArray("own") << changed << quint64(0) << Judged::Mismatch;
    QTest::newRow("never expires") << QByteArray("own") << p << quint64(0) << Judged::Valid;
    QTest::newRow("expires later")
        << QByteArray("own expires=60") << p << quint64(0) << Judged::Valid;
    // The expiry second itself still counts as valid; one second later, in the next row, the set
    // has expired.
    QTest::newRow("at its expiry")
        << QByteArray("own expires=0") << p << quint64(0) << Judged::Valid;
    QTest::newRow("a second past, no margin")
        << QByteArray("own expires=-1") << p << quint64(0) << Judged::Expired;
    // With now at 1800000000 the expiry is 1799913600, and adding the margin of 86400 gives
    // exactly now, which is still in time.
    QTest::newRow("a day past, a day's margin")
        << QByteArray("own expires=-86400") << p << quint64(86400) << Judged::Valid;
    // One second less: 1799913599 + 86400 = 1799999999, which lies before now.
    QTest::newRow("past the margin")
        << QByteArray("own expires=-86401") << p << quint64(86400) << Judged::Expired;
    // Whose set it is and what it covers count before its age.
    QTest::newRow("expired, by another key")
        << QByteArray("other expires=-86401") << p << quint64(0) << Judged::ForeignKey;
    // Mismatch and not Expired: an expiry date means nothing until the signature is known to cover
    // these lists.
    QTest::newRow("expired, lists changed")
        << QByteArray("own expires=-86401") << changed << quint64(0) << Judged::Mismatch;
}

void tst_listsignature::judge()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, servedPatchList);
    QFETCH(quint64, clockMargin);
    QFETCH(Judged, outcome);

    // A fixed time instead of the clock, so that the rows on the edge of an expiry come out the
    // same on every run.
    constexpr quint64 now = 1800000000;
    const QList<QByteArray> words = signature.split(' ');
    // Stays empty for a row of one word, which gives a version 1 file. Otherwise mid(8) drops
    // "expires=", so "own expires=-60" would give 1799999940.
    std::optional<quint64> expiry;
    if (words.size() > 1)
        expiry = quint64(qint64(now) + words[1].mid(8).toLongLong());
    QByteArray file;
    // The version line is right but the key id is too short and the other lines are missing, so it
    // fails in the parser before any key is compared.
    if (signature == "junk")
        file = "corvan2-patch-signature 1\nkey 0123\n";
    else if (signature != "none")
        file = signedFile(QString::fromLatin1(words[0]), 77, patchListText, folderListText, expiry);
    // A signing failure would leave the file empty and show up further down as a wrong outcome, so
    // it is caught here first.
    QVERIFY(signature == "none" || !file.isEmpty());
    // The optional passed to judge() is a view into this string, so it needs a name that lives
    // until the call is over.
    const std::string text = file.toStdString();

    // No file is passed as nullopt and not as an empty text. The signature was made over the
    // original patch list, while the served one may differ; the folder list is the same on both
    // sides.
    const ListSignature::Judgement judgement = ListSignature::judge(
        signature == "none" ? std::nullopt : std::optional<std::string_view>(text),
        ownKey.toStdString(), servedPatchList.toStdString(), folderListText.toStdString(), now,
        clockMargin);
    QCOMPARE(judgement.outcome, outcome);
    // What each reader words its line from.
    const std::string ownId = ListSignature::keyIdOfPublicKey(ownKey.toStdString());
    switch (outcome) {
    case Judged::Missing:
        QCOMPARE(judgement.detail, std::string());
        break;
    // The detail is the reason why the file could not be read, and the signature stays unfilled,
    // so no half-read key id gets out.
    case Judged::Broken:
        QVERIFY(!judgement.detail.empty());
        QCOMPARE(judgement.signature.keyId, std::string());
        break;
    // Both ids are at hand for a message: ours in the detail, and the one named in the file in the
    // signature.
    case Judged::ForeignKey:
        QCOMPARE(judgement.detail, ownId);
        QCOMPARE(judgement.signature.keyId,
                 ListSignature::keyIdOfPublicKey(
                     readTestFile(QStringLiteral("other.pem")).toStdString()));
        break;
    // The file was read and names our key in these three cases, so its fields must be filled in
    // even when the set is refused.
    case Judged::Mismatch:
    case Judged::Expired:
    case Judged::Valid:
        QCOMPARE(judgement.detail, std::string());
        QCOMPARE(judgement.signature.keyId, ownId);
        QCOMPARE(judgement.signature.serial, std::uint64_t(77));
        // A file without an expiry must come back without one, not with 0. std::uint64_t and
        // quint64 can be distinct types, which == between optionals allows.
        QVERIFY(judgement.signature.expiry == expiry);
        break;
    }
}

// A row holds a recipe for the signature file, the two lists as served, the serial record before
// the run, and the outcome and record expected after it. The rows show that an accepted set is the
// one case in which the record changes.
void tst_listsignature::check_data()
{
    QTest::addColumn<QByteArray>("signature"); // "none": no file
    QTest::addColumn<QByteArray>("servedPatchList");
    QTest::addColumn<QByteArray>("servedFolderList");
    QTest::addColumn<QByteArray>("installedRecord"); // "none": no file
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QByteArray>("recordAfter");

    // Rows are built in check(), where the keys exist; this table names them.
    const QByteArray p = patchListText;
    const QByteArray f = folderListText;
    QByteArray changedDigest = p;
    changedDigest[20] = changedDigest[20] == 'a' ? 'b' : 'a';
    QTest::newRow("signed set, first start")
        << QByteArray("own 1000") << p << f << QByteArray("none") << Outcome::Accepted
        << QByteArray("1000\n");
    // An equal serial must pass, or a second start with unchanged lists would be refused.
    QTest::newRow("same serial again") << QByteArray("own 1000") << p << f << QByteArray("1000\n")
                                       << Outcome::Accepted << QByteArray("1000\n");
    QTest::newRow("newer serial") << QByteArray("own 2000") << p << f << QByteArray("1000\n")
                                  << Outcome::Accepted << QByteArray("2000\n");
    // The set is properly signed and still refused, and the record keeps 2000, so an old set
    // cannot lower the bar for the next run.
    QTest::newRow("older serial after a newer one")
        << QByteArray("own 1000") << p << f << QByteArray("2000\n") << Outcome::Older
        << QByteArray("2000\n");
    // "12x" is not a number, so it sets no lower limit: serial 5 passes and overwrites the damaged
    // record.
    QTest::newRow("damaged record counts as none")
        << QByteArray("own 5") << p << f << QByteArray("12x\n") << Outcome::Accepted
        << QByteArray("5\n");
    QTest::newRow("one digest changed")
        << QByteArray("own 1000") << changedDigest << f << QByteArray("none") << Outcome::Mismatch
        << QByteArray("none");
    QTest::newRow("folder list changed")
        << QByteArray("own 1000") << p << QByteArray("data\nevil\n") << QByteArray("none")
        << Outcome::Mismatch << QByteArray("none");
    // The same bytes are served, but under each other's names. The signature therefore has to bind
    // each text to its role as patch list or folder list.
    QTest::newRow("lists swapped") << QByteArray("own 1000") << f << p << QByteArray("none")
                                   << Outcome::Mismatch << QByteArray("none");
    // The serial is part of what is signed, so an old set cannot be passed off as newer by editing
    // that line.
    QTest::newRow("serial raised by hand")
        << QByteArray("own 1000 serial=1001") << p << f << QByteArray("none") << Outcome::Mismatch
        << QByteArray("none");
    QTest::newRow("made by another key") << QByteArray("other 1000") << p << f << QByteArray("none")
                                         << Outcome::ForeignKey << QByteArray("none");
    // The key id is a label that decides just which refusal is given. With our id written in, the
    // file gets past the id comparison and then fails the verification itself, hence Mismatch and
    // not ForeignKey.
    QTest::newRow("another key under our key id")
        << QByteArray("other 1000 keyid=own") << p << f << QByteArray("none") << Outcome::Mismatch
        << QByteArray("none");
    // Without a signature the lists are refused; they are not treated as an older, unsigned kind.
    QTest::newRow("signature removed") << QByteArray("none") << p << f << QByteArray("1000\n")
                                       << Outcome::Missing << QByteArray("1000\n");
    QTest::newRow("signature truncated")
        << QByteArray("own 1000 truncate") << p << f << QByteArray("none") << Outcome::Broken
        << QByteArray("none");
    // "expires=N": a version 2 file expiring N seconds from now.
    QTest::newRow("expires in ten days")
        << QByteArray("own 1000 expires=864000") << p << f << QByteArray("none")
        << Outcome::Accepted << QByteArray("1000\n");
    // An hour past the expiry is accepted and two days past is not, so the margin that run()
    // applies lies between the two.
    QTest::newRow("expired an hour ago, within the clock margin")
        << QByteArray("own 1000 expires=-3600") << p << f << QByteArray("none") << Outcome::Accepted
        << QByteArray("1000\n");
    // An expired set raises no serial: the record stays as it was.
    QTest::newRow("expired two days ago")
        << QByteArray("own 2000 expires=-172800") << p << f << QByteArray("1000\n")
        << Outcome::Expired << QByteArray("1000\n");
    // The expiry was two days ago and is moved by 365 days, so it reads as 363 days ahead. It
    // would pass if the signature did not cover that line.
    QTest::newRow("expiry moved later by hand")
        << QByteArray("own 1000 expires=-172800 expiry=+31536000") << p << f << QByteArray("none")
        << Outcome::Mismatch << QByteArray("none");
    // A version 2 signature passed off as version 1, which never expires.
    QTest::newRow("expiry dropped")
        << QByteArray("own 1000 expires=-172800 dropexpiry") << p << f << QByteArray("none")
        << Outcome::Mismatch << QByteArray("none");
    // Broken and not Mismatch, because the text fails to parse before there is anything to verify.
    QTest::newRow("expiry field damaged")
        << QByteArray("own 1000 expires=864000 expiry=12x") << p << f << QByteArray("none")
        << Outcome::Broken << QByteArray("none");
    // The file exists, so it counts as unreadable and not as missing.
    QTest::newRow("empty signature file") << QByteArray("empty") << p << f << QByteArray("none")
                                          << Outcome::Broken << QByteArray("none");
}

void tst_listsignature::check()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, servedPatchList);
    QFETCH(QByteArray, servedFolderList);
    QFETCH(QByteArray, installedRecord);
    QFETCH(Outcome, outcome);
    QFETCH(QByteArray, recordAfter);

    // "key serial [expires=N] [serial=N] [keyid=key] [expiry=+N|text]
    // [dropexpiry] [truncate]": signed over the original lists, then
    // altered as named.
    if (signature == "empty") {
        QVERIFY(writeTestFile(QStringLiteral("patchlist.sig"), QByteArray()));
    } else if (signature != "none") {
        const QList<QByteArray> words = signature.split(' ');
        std::optional<quint64> expiry;
        // The expiry is needed for signing, so "expires=" is looked for in one place: it must be
        // the third word, right after the serial.
        if (words.size() > 2 && words[2].startsWith("expires="))
            expiry = secondsFromNow(words[2].mid(8).toLongLong());
        // This signs the original lists whatever the row serves, and that difference is what the
        // Mismatch rows for changed lists rely on.
        QByteArray file = signedFile(QString::fromLatin1(words[0]), words[1].toULongLong(),
                                     patchListText, folderListText, expiry);
        QVERIFY(!file.isEmpty());
        // The line exactly as it was signed, for the replacements below. It is empty without an
        // expiry, so "expiry=" and "dropexpiry" may stand only in rows that also have "expires=".
        const QByteArray expiryLine =
            expiry ? "expires " + QByteArray::number(*expiry) + '\n' : QByteArray();
        // The key and the serial are skipped. "expires=" matches none of the branches below, as it
        // was used up in signing; the others edit the finished file in the order written.
        for (const QByteArray &word : words.mid(2)) {
            if (word.startsWith("expiry=")) {
                // "+31536000" is added to the expiry that was signed, while a value without a
                // plus, such as "12x", is written as it stands.
                const QByteArray value = word.mid(7);
                file.replace(expiryLine,
                             "expires " +
                                 (value.startsWith('+')
                                      ? QByteArray::number(*expiry + value.mid(1).toULongLong())
                                      : value) +
                                 '\n');
            }
            // The version goes down together with the line. Otherwise a version 2 file without its
            // expires line would be Broken, and the signature would not be put to the test.
            if (word == "dropexpiry")
                file.replace(expiryLine, QByteArray())
                    .replace("corvan2-patch-signature 2", "corvan2-patch-signature 1");
            // The signed serial is part of the search text, so "serial 1000" becomes "serial 1001"
            // while the signature stays as it was.
            if (word.startsWith("serial="))
                file.replace("serial " + words[1], "serial " + word.mid(7));
            // The signer's own id is swapped for ours, leaving a signature by the other key under
            // our name.
            if (word.startsWith("keyid=")) {
                const QByteArray theirs = QByteArray::fromStdString(ListSignature::keyIdOfPublicKey(
                    readTestFile(QString::fromLatin1(words[0]) + ".pem").toStdString()));
                const QByteArray ours = QByteArray::fromStdString(
                    ListSignature::keyIdOfPublicKey(ownKey.toStdString()));
                file.replace(theirs, ours);
            }
            // The last 40 bytes are the final LF and 39 digits of the signature, so 89 of its 128
            // digits remain.
            if (word == "truncate")
                file.chop(40);
        }
        QVERIFY(writeTestFile(QStringLiteral("patchlist.sig"), file));
    }
    QVERIFY(writeTestFile(QStringLiteral("patchlist.txt"), servedPatchList));
    QVERIFY(writeTestFile(QStringLiteral("folders.txt"), servedFolderList));
    // "none" needs no step here, because init() has already removed any record.
    if (installedRecord != "none")
        QVERIFY(writeTestFile(QStringLiteral("patchlist.serial"), installedRecord));

    SignedListCheck check(ownKey.toStdString());
    // The return value, the outcome and the two messages must agree: an accepted set leaves both
    // texts empty, and a refused one fills both.
    QCOMPARE(check.run(), outcome == Outcome::Accepted);
    QCOMPARE(check.outcome(), outcome);
    QCOMPARE(check.errorString().empty(), outcome == Outcome::Accepted);
    QCOMPARE(check.playerSentence().empty(), outcome == Outcome::Accepted);
    if (outcome == Outcome::Older)
        QVERIFY2(check.errorString().find("older than the installed version") != std::string::npos,
                 check.errorString().c_str());
    if (outcome == Outcome::Expired) {
        // Both times, so that a wrong clock shows at a glance.
        const QString time = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC");
        // The pattern is tied to both ends, so the whole message has to match and not just a part
        // of it.
        const QRegularExpression line(QStringLiteral("^the patch lists expired at ") + time +
                                      QStringLiteral(", and this computer's clock says ") + time +
                                      QLatin1Char('$'));
        QVERIFY2(line.match(QString::fromStdString(check.errorString())).hasMatch(),
                 check.errorString().c_str());
        // The sentence for the player leaves out the times, which belong to the detailed message.
        QCOMPARE(check.playerSentence(), std::string("The patch lists have expired."));
    }
    // This catches a record made by a refused set as well as one that has vanished.
    QCOMPARE(QFile::exists(QStringLiteral("patchlist.serial")), recordAfter != "none");
    if (recordAfter != "none")
        QCOMPARE(readTestFile(QStringLiteral("patchlist.serial")), recordAfter);
    // The record is written under this scratch name first, and it must be gone after any outcome.
    QVERIFY(!QFile::exists(QStringLiteral("patchlist.serial.new")));
}

void tst_listsignature::recordReplacesALinkWithoutFollowingIt()
{
    QVERIFY(writeTestFile(QStringLiteral("elsewhere.txt"), "precious\n"));
    QVERIFY(QFile::link(QStringLiteral("elsewhere.txt"), QStringLiteral("patchlist.serial")));
    // A planted link under the scratch name is removed, not written through.
    QVERIFY(QFile::link(QStringLiteral("elsewhere.txt"), QStringLiteral("patchlist.serial.new")));
    // Read through a link, the record would say "precious": none.
    QCOMPARE(InstalledSerial::read(), quint64(0));

    std::string error;
    QVERIFY2(InstalledSerial::write(77, &error), error.c_str());
    // Both links pointed at this file, so its unchanged text shows that neither the record nor the
    // scratch file was written through one.
    QCOMPARE(readTestFile(QStringLiteral("elsewhere.txt")), QByteArray("precious\n"));
    // Asked with isSymLink(), since a plain read of the record would follow a link and could not
    // tell the difference.
    QVERIFY(!QFileInfo(QStringLiteral("patchlist.serial")).isSymLink());
    QCOMPARE(readTestFile(QStringLiteral("patchlist.serial")), QByteArray("77\n"));
    QCOMPARE(InstalledSerial::read(), quint64(77));
    // exists() follows links and elsewhere.txt is still there, so a link left under the scratch
    // name would be noticed too.
    QVERIFY(!QFileInfo::exists(QStringLiteral("patchlist.serial.new")));
    QFile::remove(QStringLiteral("patchlist.serial"));
}

// The serial is kept in two files, and the higher of those that read counts. With 3000 in the
// first and 2000 in the copy, a set of 2500 is refused, although the copy alone would let it pass.
// An accepted set is written to both, while a refused one leaves both untouched, damage included.
void tst_listsignature::twoSerialRecords_data()
{
    QTest::addColumn<QByteArray>("first");  // patchlist.serial; "none", "folder"
    QTest::addColumn<QByteArray>("second"); // patchlist.serial.copy
    QTest::addColumn<int>("signedSerial");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QByteArray>("firstAfter");
    QTest::addColumn<QByteArray>("secondAfter");
    // True when something lies under one of the two names but neither gives a serial. Two absent
    // records are an ordinary first start and stay quiet.
    QTest::addColumn<bool>("notice"); // the console hears that no record reads

    const QByteArray none = "none";
    QTest::newRow("first start") << none << none << 7 << Outcome::Accepted << QByteArray("7\n")
                                 << QByteArray("7\n") << false;
    // A crash or a bad block takes one record: the other still guards.
    QTest::newRow("first lost") << none << QByteArray("3000\n") << 2000 << Outcome::Older << none
                                << QByteArray("3000\n") << false;
    // The copy's 3000 is enough to refuse 2000. The damaged file is not mended on the way, because
    // the run ends without an accepted set.
    QTest::newRow("first damaged")
        << QByteArray("30x0\n") << QByteArray("3000\n") << 2000 << Outcome::Older
        << QByteArray("30x0\n") << QByteArray("3000\n") << false;
    QTest::newRow("first zeroed") << QByteArray(8, '\0') << QByteArray("3000\n") << 2000
                                  << Outcome::Older << QByteArray(8, '\0') << QByteArray("3000\n")
                                  << false;
    // Cut off between the two writes: the higher one counts.
    QTest::newRow("crash between the writes")
        << QByteArray("3000\n") << QByteArray("2000\n") << 2500 << Outcome::Older
        << QByteArray("3000\n") << QByteArray("2000\n") << false;
    // The same set again mends a record that was lost.
    QTest::newRow("same serial, copy lost")
        << QByteArray("1000\n") << none << 1000 << Outcome::Accepted << QByteArray("1000\n")
        << QByteArray("1000\n") << false;
    // 2000 is compared with the one readable record, 1000, and then both files are written, which
    // also mends the first.
    QTest::newRow("newer set after a damaged record")
        << QByteArray("garbage") << QByteArray("1000\n") << 2000 << Outcome::Accepted
        << QByteArray("2000\n") << QByteArray("2000\n") << false;
    // Nothing reads: any valid set is taken, and the console says why.
    QTest::newRow("both damaged") << QByteArray("garbage") << QByteArray(8, '\0') << 5
                                  << Outcome::Accepted << QByteArray("5\n") << QByteArray("5\n")
                                  << true;
    // A record that cannot be replaced never locks the player out.
    QTest::newRow("first is a folder")
        << QByteArray("folder") << QByteArray("1000\n") << 2000 << Outcome::Accepted
        << QByteArray("folder") << QByteArray("2000\n") << false;
    // Nothing sets a lower limit here, so the set passes with a notice. The copy is still written
    // although the first cannot be, which gives the next start a record.
    QTest::newRow("first is a folder, copy lost")
        << QByteArray("folder") << none << 2000 << Outcome::Accepted << QByteArray("folder")
        << QByteArray("2000\n") << true;
}

void tst_listsignature::twoSerialRecords()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, signedSerial);
    QFETCH(Outcome, outcome);
    QFETCH(QByteArray, firstAfter);
    QFETCH(QByteArray, secondAfter);
    QFETCH(bool, notice);

    const QString firstName = QString::fromLatin1(InstalledSerial::fileName);
    const QString secondName = QString::fromLatin1(InstalledSerial::copyFileName);
    // The folder gets another one inside, so it is not empty and cannot be swept aside as an empty
    // one could. The result is false when the setup fails, so that the row stops there.
    const auto place = [](const QString &name, const QByteArray &record) {
        if (record == "folder")
            return QDir().mkpath(name + QStringLiteral("/inner"));
        return record == "none" || writeTestFile(name, record);
    };
    // The counterpart of place(): it compares the exact bytes, so a damaged record has to stay
    // damaged in just the same way.
    const auto holds = [](const QString &name, const QByteArray &record) {
        if (record == "folder")
            return QFileInfo(name).isDir();
        if (record == "none")
            return !QFileInfo::exists(name);
        return readTestFile(name) == record;
    };
    QVERIFY(place(firstName, first));
    QVERIFY(place(secondName, second));
    // The lists served are the ones signed and the file has no expiry, so the serial records alone
    // decide the outcome.
    QVERIFY(writeTestFile(
        QStringLiteral("patchlist.sig"),
        signedFile(QStringLiteral("own"), quint64(signedSerial), patchListText, folderListText)));
    QVERIFY(writeTestFile(QStringLiteral("patchlist.txt"), patchListText));
    QVERIFY(writeTestFile(QStringLiteral("folders.txt"), folderListText));

    SignedListCheck check(ownKey.toStdString());
    QCOMPARE(check.run(), outcome == Outcome::Accepted);
    QCOMPARE(check.outcome(), outcome);
    QCOMPARE(!check.notice().empty(), notice);
    // On failure the message shows what the file really holds.
    QVERIFY2(holds(firstName, firstAfter), readTestFile(firstName).constData());
    QVERIFY2(holds(secondName, secondAfter), readTestFile(secondName).constData());
    // The serial must be found again even where just one of the two files could be written.
    if (outcome == Outcome::Accepted) // what the next start finds
        QCOMPARE(InstalledSerial::read(), quint64(signedSerial));
}

PATCHER_TEST_CLASS(tst_listsignature)
#include "tst_listsignature.moc"
