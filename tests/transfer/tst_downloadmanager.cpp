/*
 * Checks DownloadManager from append() to activateStartButton(), along with the digest cache it
 * updates and the DownloadQueue that takes its limits. Most tests write patchlist.txt, pass URLs
 * to run() and compare the console text, milestones and files it leaves. The list has to be
 * written anew in each test, because init() empties the current directory first. The served table
 * is filled once and supplies both what nginx hands out and what the tests expect back. The tests
 * for dropped connections and TLS start an nginx of their own with special options.
 */
#include <QtTest>

#include <QSslCertificate>
#include <QSslConfiguration>

#include "files/localfile.h"
#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"
#include "transfer/downloadqueue.h"
#include "verify/digestcache.h"
#include "verify/urlpath.h"

using Step = ScriptedHttpServer::Step;

// The patch downloader against nginx: files land at their paths below the
// current directory, each is kept only when its digest on disk matches the
// patch list, successes are counted, and the drained queue reports in order.
class tst_downloadmanager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void metaObject();
    void localPathFor_data();
    void localPathFor();
    void fetchesIntoFolders();
    void digestDecides_data();
    void digestDecides();
    void manySmallFiles();
    void arrivalsRecordedInCache_data();
    void arrivalsRecordedInCache();
    void entryMakerGoesWithItsLastEntry();
    void droppedConnection();
    void https();
    void transfersInFlightFollowTheScheme_data();
    void transfersInFlightFollowTheScheme();

private:
    // Writes patchlist.txt into the current directory for the given files
    // (path -> content). A list field holds no blank, so blanks are listed
    // escaped, as in the file's URL.
    static void writePatchList(const QList<QPair<QString, QByteArray>> &files);
    // Runs one downloader over the listed paths until activateStartButton().
    struct Run
    {
        // Standard output and standard error are kept apart, so a test can require that a good run
        // leaves err empty.
        QByteArray out;
        QByteArray err;
        QStringList milestones;
        // False when the wait timed out. The other fields then hold only what had arrived by that
        // time, so callers check this one first.
        bool drained = false;
    };
    Run run(const QString &baseUrl, const QStringList &entries);

    NginxServer nginx;
    QString base;
    // arrivalsRecordedInCache() picks entries by position, 0 for a.bin and 8 for the name with
    // blanks, so new entries belong at the end.
    QList<QPair<QString, QByteArray>> served;
};

void tst_downloadmanager::initTestCase()
{
    // Several names hold characters that mean something else in a URL: # starts a fragment, ? a
    // query and % an escape. The backslash is part of a file name on the server but becomes a
    // folder separator in the local path. The patch/ entry serves the run whose base URL lies
    // below the root.
    served = {
        {"a.bin", patternBytes(1000, 1)},
        {"data/b.bin", patternBytes(70000, 2)},
        {"data/sub/c.bin", patternBytes(5, 3)},
        {"data/empty.bin", QByteArray()},
        {"data/a#1.bin", "hash in the name\n"},
        {"data/50%.bin", "percent in the name\n"},
        {"data/\u00e9t\u00e9?.bin", "beyond ASCII\n"},
        {"data\\back.bin", "backslash in the name\n"},
        {"data/my file (1)+.bin", "blank, brackets and plus in the name\n"},
        {"large.bin", patternBytes(40 * 1024 * 1024 + 3, 4)},
        {"patch/data/d.bin", "below a base path\n"},
    };
    for (const auto &file : qAsConst(served))
        QVERIFY(nginx.writeFile(file.first, file.second));
    // Sizes run from 100 to 399 bytes. manySmallFiles() computes the same names and contents
    // again, so the two loops must change together.
    for (int i = 0; i < 300; ++i)
        QVERIFY(nginx.writeFile(QStringLiteral("many/f%1.bin").arg(i), patternBytes(100 + i, i)));
    // digestDecides_data() hashes this text and the one of index.html again, so a change here
    // needs the same change there. index.html is what a request for the bare base URL returns.
    nginx.writeFile("altered.bin", "the server's version\n");
    nginx.writeFile("index.html", "root index\n");
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    base = nginx.baseUrl();
}

void tst_downloadmanager::init()
{
    clearCurrentDirectory();
}

void tst_downloadmanager::writePatchList(const QList<QPair<QString, QByteArray>> &files)
{
    QByteArray text;
    // One line per file: escaped path, one blank, digest in hex. The blank ends the path field,
    // which is why a blank within a path must not be written as it is.
    for (const auto &file : files)
        text += QByteArray::fromStdString(listedPathFor(file.first.toStdString())) + ' ' +
                sha256Hex(file.second) + '\n';
    // On failure this returns from the helper only; the test is marked as failed, but its caller
    // goes on.
    QVERIFY(writeTestFile("patchlist.txt", text));
}

tst_downloadmanager::Run tst_downloadmanager::run(const QString &baseUrl,
                                                  const QStringList &entries)
{
    Run result;
    DownloadManager downloader(baseUrl, nullptr);
    SignalLog log;
    ConsoleCapture console;
    downloader.append(entries);
    // Watching begins after append(), yet the tests expect the very first label, so the signals
    // must come later, while the wait is running.
    log.watch(&downloader);
    // "start" is the last milestone of a run. Waiting for "finished" instead could return before
    // the closing label and the final progress report. The limit of 120000 ms leaves room for the
    // large file and the long lists.
    result.drained = log.waitFor("start", 1, 120000);
    console.stop();
    result.out = console.out();
    result.err = console.err();
    result.milestones = log.milestones();
    return result;
}

void tst_downloadmanager::metaObject()
{
    // Receivers depend on these exact signatures, so a changed parameter type has to show up here
    // as well as a missing signal.
    QCOMPARE(
        ownMethods(DownloadManager::staticMetaObject),
        normalizedMethods(
            {"signal finished()", "signal activateStartButton()", "signal updateTotalProgress(int)",
             "signal updateProgress(qint64,qint64,QString)", "signal updateProgressLabel(QString)",
             "signal fileHeldOpen(QString)", "private slot startNextDownload()",
             "private slot downloadProgress(qint64 bytesReceived,qint64 bytesTotal)",
             "private slot downloadFinished()", "private slot downloadReadyRead()"}));
    QCOMPARE(DownloadManager::staticMetaObject.superClass(), &QObject::staticMetaObject);
}

void tst_downloadmanager::localPathFor_data()
{
    // The base differs between rows because the local path is the URL's path with the length of
    // the base's path taken off the front.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");

    const QString root = "http://h/";
    QTest::newRow("file at the root") << root << "http://h/a.bin"
                                      << "a.bin";
    QTest::newRow("subfolders kept") << root << "http://h/data/maps/town01.dat"
                                     << "data/maps/town01.dat";
    QTest::newRow("escapes decoded") << root << "http://h/data/my%20file.bin"
                                     << "data/my file.bin";
    QTest::newRow("escape of a letter decoded") << root << "http://h/%41.bin"
                                                << "A.bin";
    // %25 turns into a percent sign and decoding stops there. A second pass would read the new %41
    // as a letter and give 100A.bin.
    QTest::newRow("decoded once") << root << "http://h/100%2541.bin"
                                  << "100%41.bin";
    // localPathFor() only maps names: it drops a single dot but passes two dots through, so its
    // result alone does not show that a path stays below the current directory.
    QTest::newRow("escaped dots stay, to be refused") << root << "http://h/%2E%2E/x"
                                                      << "../x";
    QTest::newRow("dot level dropped") << root << "http://h/data/%2E/big.bin"
                                       << "data/big.bin";
    QTest::newRow("empty level dropped") << root << "http://h/data//big.bin"
                                         << "data/big.bin";
    QTest::newRow("backslash turned") << root << "http://h/data%5Cback.bin"
                                      << "data/back.bin";
    // Nothing is left once the base is cut off, so the fixed name is used.
    QTest::newRow("base itself") << root << "http://h/"
                                 << "download";
    // A folder keeps its trailing slash here, unlike in DownloadFile, where such a URL is saved as
    // "download".
    QTest::newRow("folder") << root << "http://h/data/"
                            << "data/";
    QTest::newRow("base path cut") << "http://h/patch/v2/"
                                   << "http://h/patch/v2/data/d.bin"
                                   << "data/d.bin";
    // The base is not compared with the URL: /patch/ has seven characters, so seven are taken off
    // /other/d.bin, which leaves d.bin.
    QTest::newRow("only the count is cut") << "http://h/patch/"
                                           << "http://h/other/d.bin"
                                           << "d.bin";
    // The path /a is shorter than /patch/v2/, so nothing is cut and the leading slash remains.
    QTest::newRow("shorter than the base") << "http://h/patch/v2/"
                                           << "http://h/a"
                                           << "/a";
    // The base's length must be counted in the same form as the URL's path: %20 is three
    // characters escaped but one decoded, and mixing the two would cut at the wrong place.
    QTest::newRow("escaped base path") << "http://h/my%20patch/"
                                       << "http://h/my%20patch/a.bin"
                                       << "a.bin";
}

void tst_downloadmanager::localPathFor()
{
    QFETCH(QString, base);
    QFETCH(QString, url);
    QFETCH(QString, path);
    const DownloadManager downloader(base, nullptr);
    QCOMPARE(downloader.localPathFor(QUrl::fromEncoded(url.toLatin1(), QUrl::TolerantMode)), path);
}

void tst_downloadmanager::fetchesIntoFolders()
{
    // The folders exist (made by the verification from folders.txt); the
    // downloader makes none. Stale files are overwritten.
    QVERIFY(QDir().mkpath("data/sub"));
    // The stale file is longer than the 70000 bytes served and large.bin's is shorter, so both a
    // missing truncation and a skipped download would be noticed.
    QVERIFY(writeTestFile("data/b.bin", QByteArray(200000, 's')));
    QVERIFY(writeTestFile("large.bin", "stale"));
    writePatchList(served);
    QStringList entries;
    QStringList labels;
    for (const auto &file : qAsConst(served)) {
        // This entry is listed but not requested in the first run; the second run fetches it
        // through its own base URL.
        if (file.first.startsWith("patch/"))
            continue;
        // The name goes through the list's spelling to the URL's, as it would for a real list. Put
        // into the URL as it stands, data/a#1.bin would be cut at the #.
        entries << base +
                       QString::fromStdString(urlPathOf(listedPathFor(file.first.toStdString())));
        // Labels carry the local path, so data\back.bin is expected as data/back.bin.
        labels << "label(" + QString(file.first).replace('\\', '/') + ")";
    }

    const Run result = run(base, entries);
    QVERIFY(result.drained);
    QCOMPARE(result.err, QByteArray());
    QStringList milestones;
    // The count must follow directly after the label of its file and in the order of the appended
    // list, from total(1) to total(10), however many transfers overlap.
    for (int i = 0; i < labels.size(); ++i)
        milestones << labels.at(i) << QStringLiteral("total(%1)").arg(i + 1);
    // The drained queue reports in this fixed order, and the start button comes last, when nothing
    // else is left to report.
    milestones << "finished"
               << "label(Finished)"
               << "end(100,100)"
               << "start";
    QCOMPARE(result.milestones, milestones);
    for (const auto &file : qAsConst(served)) {
        if (file.first.startsWith("patch/"))
            continue;
        const QString local = QString(file.first).replace('\\', '/');
        // For data/empty.bin the content check may not tell an empty file from a missing one, so
        // the file's existence is checked first.
        QVERIFY2(QFileInfo(local).isFile(), qPrintable(local));
        QCOMPARE(readTestFile(local), file.second);
    }

    // A base URL below the server's root: the listed path follows it.
    QVERIFY(QDir().mkpath("data"));
    writePatchList({{"data/d.bin", "below a base path\n"}});
    // Taking the seven characters of /patch/ off /patch/data/d.bin gives data/d.bin, which is both
    // the listed name and the place on disk.
    const Run below = run(base + "patch/", {base + "patch/data/d.bin"});
    QCOMPARE(below.err, QByteArray());
    QCOMPARE(readTestFile("data/d.bin"), QByteArray("below a base path\n"));
}

void tst_downloadmanager::digestDecides_data()
{
    QTest::addColumn<QString>("listedPath"); // in patchlist.txt, for the entry "base + fetched"
    QTest::addColumn<QByteArray>("listedDigest");
    QTest::addColumn<QString>("fetched");
    QTest::addColumn<QString>("failure"); // empty: kept

    // The hash of what the server really sends, so the rows below differ from a match only in the
    // part they name.
    const QByteArray serverVersion = sha256Hex("the server's version\n");
    QTest::newRow("match") << "altered.bin" << serverVersion << "altered.bin" << QString();
    QTest::newRow("one byte differs")
        << "altered.bin" << sha256Hex("the server's versioN\n") << "altered.bin"
        << "altered.bin does not match its digest in patchlist.txt";
    // Digests are compared as text, so the right hash in capital letters still counts as a
    // mismatch.
    QTest::newRow("uppercase digest") << "altered.bin" << serverVersion.toUpper() << "altered.bin"
                                      << "altered.bin does not match its digest in patchlist.txt";
    QTest::newRow("not listed") << "other.bin" << serverVersion << "altered.bin"
                                << "altered.bin is not listed in patchlist.txt";
    // The listed path is the entry decoded once, byte for byte.
    QTest::newRow("listed with #")
        << "data/a#1.bin" << sha256Hex("hash in the name\n") << "data/a%231.bin" << QString();
    QTest::newRow("escape decoded once")
        << "data/50%.bin" << sha256Hex("percent in the name\n") << "data/50%25.bin" << QString();
    // A listed escape means its decoded byte, in the check as in the save.
    QTest::newRow("listed escaped")
        << "data/a%231.bin" << sha256Hex("hash in the name\n") << "data/a%231.bin" << QString();
    QTest::newRow("listed with an escaped blank")
        << "data/my%20file%20(1)+.bin" << sha256Hex("blank, brackets and plus in the name\n")
        << "data/my%20file%20(1)+.bin" << QString();
    // The level "." is dropped from the listed path as it is from the local one, so both spellings
    // name data/a#1.bin.
    QTest::newRow("listed under another spelling")
        << "data/./a#1.bin" << sha256Hex("hash in the name\n") << "data/a%231.bin" << QString();
    // The listed %2523 decodes once to %23, a name with a real percent sign, while the fetched %23
    // decodes to #. They are two different files, so the entry finds no line of its own.
    QTest::newRow("literal name is another file")
        << "data/a%25231.bin" << sha256Hex("hash in the name\n") << "data/a%231.bin"
        << "data/a#1.bin is not listed in patchlist.txt";
    // An empty file has a digest like any other and must be kept and counted, not taken for a
    // failed transfer.
    QTest::newRow("empty file") << "data/empty.bin" << sha256Hex("") << "data/empty.bin"
                                << QString();
    // The list line has an empty path and the right digest, but the file is looked up under its
    // local name "download", which is not listed.
    QTest::newRow("base itself") << "" << sha256Hex("root index\n") << ""
                                 << "download is not listed in patchlist.txt";
}

void tst_downloadmanager::digestDecides()
{
    QFETCH(QString, listedPath);
    QFETCH(QByteArray, listedDigest);
    QFETCH(QString, fetched);
    QFETCH(QString, failure);

    QVERIFY(QDir().mkpath("data"));
    // The path is written exactly as the row gives it, without listedPathFor(), because the
    // spelling in the list is what is being tested.
    QVERIFY(writeTestFile("patchlist.txt", listedPath.toUtf8() + ' ' + listedDigest + '\n'));
    const Run result = run(base, {base + fetched});
    QVERIFY(result.drained);
    // A second downloader is made only to ask for the local name; nothing is appended to it, so it
    // starts no transfer.
    const QString local = DownloadManager(base, nullptr).localPathFor(QUrl(base + fetched));
    if (failure.isEmpty()) {
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.out, "Downloading " + (base + fetched).toUtf8() + "...\nSucceeded.\n");
        QVERIFY(result.milestones.contains("total(1)"));
        // The file is read back and hashed, so this covers the bytes on disk and not just the
        // reported success.
        QCOMPARE(sha256Hex(readTestFile(local)), listedDigest);
    } else {
        // A failed check puts its reason on standard error, while standard output keeps the
        // "Downloading" line without "Succeeded.". The file is not counted and does not stay under
        // its local name.
        QCOMPARE(result.err, "Failed: " + failure.toUtf8() + '\n');
        QCOMPARE(result.out, "Downloading " + (base + fetched).toUtf8() + "...\n");
        QVERIFY(!result.milestones.contains("total(1)"));
        QVERIFY(!QFileInfo::exists(local));
    }
}

void tst_downloadmanager::manySmallFiles()
{
    QList<QPair<QString, QByteArray>> files;
    QStringList entries;
    for (int i = 0; i < 300; ++i) {
        // Must give the same names and bytes as the loop in initTestCase(), since the digests in
        // the list are computed from these.
        files.append({QStringLiteral("many/f%1.bin").arg(i), patternBytes(100 + i, i)});
        entries << base + files.last().first;
    }
    QVERIFY(QDir().mkpath("many"));
    writePatchList(files);
    const Run result = run(base, entries);
    QVERIFY(result.drained);
    QCOMPARE(result.err, QByteArray());
    // Counts the successes instead of comparing the whole text; the exact order is checked in
    // fetchesIntoFolders().
    QCOMPARE(result.out.count("Succeeded.\n"), 300);
    QVERIFY(result.milestones.contains("total(300)"));
    for (const auto &file : qAsConst(files))
        QCOMPARE(readTestFile(file.first), file.second);
}

namespace {

// Anything but a regular file gives a default FileStamp. inspect() runs first, in the condition,
// because stamp() takes no path and reports on the file just inspected.
FileStamp stampOf(const std::string &path)
{
    LocalFile file;
    return file.inspect(path) == LocalFile::Kind::Regular ? file.stamp() : FileStamp();
}

} // namespace

void tst_downloadmanager::arrivalsRecordedInCache_data()
{
    QTest::addColumn<bool>("withFailure");
    QTest::newRow("every file arrives: the list is marked complete") << false;
    QTest::newRow("one fails: no mark, the others recorded") << true;
}

// The verification's records stay, each file that arrived is recorded under
// its local path with its stamp on disk, and a fetch that failed leaves none.
void tst_downloadmanager::arrivalsRecordedInCache()
{
    QFETCH(bool, withFailure);

    const QString blanks = "data/my file (1)+.bin";
    const QByteArray keptBytes = "verified before\n";
    QVERIFY(QDir().mkpath("data"));
    QVERIFY(writeTestFile("kept.bin", keptBytes));
    // kept.bin is in the list but not on the server and is never requested, so its record can only
    // come from the cache saved before the run.
    QList<QPair<QString, QByteArray>> listed{
        {"kept.bin", keptBytes}, {"a.bin", served.at(0).second}, {blanks, served.at(8).second}};
    // The listed digest belongs to another text, so this file arrives but fails its check. It is
    // appended last to keep the three good files at the front, where mid(0, 3) picks them up.
    if (withFailure)
        listed.append(
            qMakePair(QStringLiteral("altered.bin"), QByteArray("not the server's version\n")));
    writePatchList(listed);
    // Plays the part of the verification: the saved cache already holds a record, which the
    // downloader has to add to and not replace.
    DigestCache verified;
    QVERIFY(verified.insert("kept.bin", stampOf("kept.bin"), sha256Hex(keptBytes).toStdString()));
    QVERIFY(verified.save());

    QStringList entries{base + "a.bin", base + "data/my%20file%20(1)+.bin"};
    if (withFailure)
        entries << base + "altered.bin";
    const Run result = run(base, entries);
    QVERIFY(result.drained);

    // Loaded from disk after run() has destroyed its downloader, so only what was really saved
    // counts.
    DigestCache cache;
    QVERIFY(cache.load());
    // Three in both rows: the record from before and the two files fetched. With the failure four
    // files are listed, but altered.bin leaves no record.
    QCOMPARE(cache.size(), std::size_t(3));
    const QList<QPair<QString, QByteArray>> recorded = listed.mid(0, 3);
    for (const auto &file : recorded) {
        const std::string path = file.first.toStdString();
        // The lookup uses the stamp the file has now, so a record made with a stamp from before
        // the last write would not match.
        QCOMPARE(QByteArray::fromStdString(cache.lookup(path, stampOf(path))),
                 sha256Hex(file.second));
    }
    // The mark needs every listed file: three of three sets it, three of four does not.
    QCOMPARE(cache.completeRun().has_value(), !withFailure);
    if (!withFailure)
        QCOMPARE(cache.completeRun()->listedFiles, std::size_t(3));
}

// What the maker of a huge append holds (its addresses) is freed once its
// last entry is made, not kept to the end of the run.
void tst_downloadmanager::entryMakerGoesWithItsLastEntry()
{
    DownloadQueue queue(DownloadManager::defaultLimits());
    auto held = std::make_shared<QStringList>(QStringList{"a.bin", "data/sub/c.bin"});
    // Observes the list without owning it, so it expires when the last shared owner is gone.
    const std::weak_ptr<QStringList> watched = held;
    // The lambda holds its own copy of the pointer, which keeps the list alive for as long as the
    // queue keeps the maker.
    queue.append(held->size(), [held, this](std::size_t index) {
        DownloadQueue::Entry entry;
        // Only the last part of the path is used, so data/sub/c.bin is saved as c.bin and no
        // folder has to exist.
        entry.localPath = QFileInfo(held->at(int(index))).fileName();
        entry.localFile = entry.localPath.toStdString();
        entry.url = DownloadQueue::urlFromText(base + held->at(int(index)));
        return entry;
    });
    // From here on only the maker owns the list, so its release shows that the maker was
    // destroyed.
    held.reset();
    QSignalSpy drained(&queue, &DownloadQueue::drained);
    ConsoleCapture console;
    QVERIFY(drained.wait(60000));
    console.stop();
    QCOMPARE(console.err(), QByteArray());
    // The queue still exists at this point, so the maker was released by the run itself and not by
    // the queue's destructor.
    QVERIFY(watched.expired());
}

void tst_downloadmanager::droppedConnection()
{
    NginxServer::Options options;
    // Code 444 is nginx's own: it closes the connection without sending any response.
    options.extraLocations = "location = /dropped.bin { return 444; }";
    NginxServer dropping(options);
    QVERIFY(dropping.writeFile("a.bin", "a\n"));
    QVERIFY2(dropping.start(), qPrintable(dropping.errorString()));
    const QString b = dropping.baseUrl();
    // dropped.bin is listed with the digest of empty content. An empty file left by the broken
    // transfer would pass the digest check, so the failure has to come from the connection error.
    QVERIFY(writeTestFile("patchlist.txt",
                          "dropped.bin " + sha256Hex("") + "\na.bin " + sha256Hex("a\n") + "\n"));

    const Run result = run(b, {b + "dropped.bin", b + "a.bin"});
    QVERIFY(result.drained);
    // The error is printed once, and the queue then goes on to a.bin, which becomes the first and
    // only file counted.
    QCOMPARE(result.err, QByteArray("Failed: Connection closed\n"));
    QCOMPARE(result.out, "Downloading " + b.toUtf8() + "dropped.bin...\nDownloading " + b.toUtf8() +
                             "a.bin...\nSucceeded.\n");
    QVERIFY(!QFileInfo::exists("dropped.bin"));
    QCOMPARE(readTestFile("a.bin"), QByteArray("a\n"));
    QVERIFY(result.milestones.contains("total(1)"));
}

void tst_downloadmanager::https()
{
    TestCertificates certificates;
    QString error;
    // The certificates go into the current directory, which init() clears before the next test.
    QVERIFY2(TestCertificates::create(QDir::currentPath(), &certificates, &error),
             qPrintable(error));
    NginxServer::Options options;
    options.certificateFile = certificates.certificateFile;
    options.keyFile = certificates.keyFile;
    NginxServer tls(options);
    QVERIFY(tls.writeFile("data/t.bin", "over tls\n"));
    QVERIFY2(tls.start(), qPrintable(tls.errorString()));
    const QString b = tls.baseUrl();
    QVERIFY(b.startsWith("https://127.0.0.1:"));
    QVERIFY(QDir().mkpath("data"));
    writePatchList({{"data/t.bin", "over tls\n"}});

    // Not yet trusted: the certificate error ends the transfer.
    const Run refused = run(b, {b + "data/t.bin"});
    QVERIFY(refused.drained);
    // Only the start of the message is compared, which leaves the exact certificate error open.
    QVERIFY2(refused.err.startsWith("Failed: SSL handshake failed"), refused.err.constData());
    QVERIFY(!QFileInfo::exists("data/t.bin"));

    // Trusted by this process only.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificates(QSslCertificate::fromPath(certificates.caFile));
    QSslConfiguration::setDefaultConfiguration(trusting);
    const Run accepted = run(b, {b + "data/t.bin"});
    // Restored before the checks, because a failing QVERIFY returns at once and would leave the
    // test authority trusted for the tests that follow.
    QSslConfiguration::setDefaultConfiguration(original);
    QVERIFY(accepted.drained);
    QCOMPARE(accepted.err, QByteArray());
    QCOMPARE(accepted.out, "Downloading " + b.toUtf8() + "data/t.bin...\nSucceeded.\n");
    QCOMPARE(readTestFile("data/t.bin"), QByteArray("over tls\n"));
}

// HTTP/2 streams are cheap: an https host gets more transfers at once,
// a plain one keeps its connections' count; nothing else differs.
void tst_downloadmanager::transfersInFlightFollowTheScheme_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<bool>("streams");
    QTest::newRow("http") << "http://127.0.0.1:8080/" << false;
    QTest::newRow("https") << "https://127.0.0.1:8443/patch/" << true;
    // URL schemes ignore case, so HTTPS must get the same limits as https.
    QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << true;
    // The scheme has to be read from the front of the URL; a search for "https:" anywhere in the
    // text would get this row wrong.
    QTest::newRow("https only in the path") << "http://example.com/https:/" << false;
    // Without a base URL the result must equal that of the call with no argument.
    QTest::newRow("empty") << "" << false;
}

void tst_downloadmanager::transfersInFlightFollowTheScheme()
{
    QFETCH(QString, baseUrl);
    QFETCH(bool, streams);
    const DownloadQueue::Limits plain = DownloadManager::defaultLimits();
    const DownloadQueue::Limits chosen = DownloadManager::defaultLimits(baseUrl);
    // Only the relation is checked, not the numbers, so the limits can be tuned without touching
    // this test.
    if (streams)
        QVERIFY2(chosen.inFlight > plain.inFlight, qPrintable(QString::number(chosen.inFlight)));
    else
        QCOMPARE(chosen.inFlight, plain.inFlight);
    // The remaining limits must be the same for both schemes, so a setting meant for one of them
    // alone fails here.
    QCOMPARE(chosen.stallTimeoutMs, plain.stallTimeoutMs);
    QCOMPARE(chosen.retries, plain.retries);
    QCOMPARE(chosen.resumeThreshold, plain.resumeThreshold);
    QCOMPARE(chosen.sizeCap, plain.sizeCap);
}

PATCHER_TEST_CLASS(tst_downloadmanager)
#include "tst_downloadmanager.moc"
