/*
 * Runs the worker thread that compares an installation with patchlist.txt and folders.txt, and
 * checks which addresses it reports as files to fetch. A case lays out files in a temporary
 * folder, starts the worker, waits for it and then looks at the signals delivered and at the disk.
 * The worker uses relative paths, so the process's current folder is shared state that init() sets
 * and cleanup() puts back. Many of the later cases run several workers in one folder, because the
 * digest cache left by one run decides what the next one reads.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/localfile.h"
#include "files/replacementfile.h"
#include "serverurl/patchserverurl.h"
#include "tests/support/consolecapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/digestcache.h"
#include "verify/firstthread.h"
#include "verify/urlpath.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. That test sits in an
// #if of its own because a compiler without __has_feature could not parse it as part of a longer
// condition.
#define TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_UNDER_TSAN 1
#endif
#endif
#ifdef TEST_UNDER_TSAN
// Provided by the sanitizer's runtime library, so they may be declared and called only in builds
// that use it.
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace {

// Qt 5.15 is not built with ThreadSanitizer, and the QMutex behind
// QThread::wait() and behind queued signals waits on a futex that it cannot
// see. These two tell it what that mutex guarantees: all the worker did up to
// its finished() signal (every queued emission included) happens before wait()
// returns. Races in our own code after that point, or through any other path,
// are still reported.
void announceFinish(QThread &worker)
{
#ifdef TEST_UNDER_TSAN
    // The direct connection makes the lambda run on the worker's thread, where finished() is
    // emitted. A queued one would run on the receiving side and mark the wrong thread's work as
    // released. The connection has to be made before the worker starts.
    QObject::connect(
        &worker, &QThread::finished, &worker, [&worker] { __tsan_release(&worker); },
        Qt::DirectConnection);
#else
    Q_UNUSED(worker)
#endif
}

void waitForFinish(QThread &worker)
{
    // Two minutes at most, so a worker that hangs fails the case instead of blocking the whole
    // run. QVERIFY returns from this function only; the calling test goes on with the failure
    // recorded.
    QVERIFY(worker.wait(120000));
#ifdef TEST_UNDER_TSAN
    // The address must be the one given to __tsan_release(), as the sanitizer pairs the two calls
    // by it.
    __tsan_acquire(&worker);
#endif
}

// Ends with a slash because addresses() and the literal expectations append the path directly.
const QString baseUrl = QStringLiteral("http://127.0.0.1:18741/patch/");

// Lays out local files: "path=content" writes a file, "path/" makes a folder.
bool layOut(const QStringList &items)
{
    for (const QString &item : items) {
        if (item.endsWith('/')) {
            if (!QDir().mkpath(item))
                return false;
        } else {
            // The first "=" separates path from content, so content may hold more of them but a
            // path may not. "empty.bin=" makes a file of no bytes.
            const int eq = item.indexOf('=');
            if (!writeTestFile(item.left(eq), item.mid(eq + 1).toUtf8()))
                return false;
        }
    }
    return true;
}

// What reached the receiving thread, in arrival order.
struct Reports
{
    // Kept beside the values so that a missing, repeated or reversed signal shows even when the
    // values look right.
    QStringList order; // "count" / "list"
    // -1 tells "never reported" from a reported count of 0.
    int count = -1;
    QStringList list;
};

// Runs one worker the way the window does: signals connected with the
// automatic type to an object of this thread, so they arrive queued.
Reports runWorker(firstThread &worker)
{
    // The receiver belongs to this thread and the signals are emitted on the worker's, so each
    // call is queued. The lambdas run only in sendPostedEvents() below, after the worker has
    // ended, and so never touch the reports while it is running.
    Reports reports;
    QObject receiver;
    QObject::connect(&worker, &firstThread::updateTotalProgressMaximumValue, &receiver, [&](int n) {
        reports.order << "count";
        reports.count = n;
    });
    QObject::connect(&worker, &firstThread::afterFirstThread, &receiver,
                     [&](const QStringList &list) {
                         reports.order << "list";
                         reports.list = list;
                     });
    announceFinish(worker);
    worker.start();
    waitForFinish(worker);
    // This thread runs no event loop while it waits; without this call the queued signals would
    // not have arrived and the reports would be empty.
    QCoreApplication::sendPostedEvents();
    return reports;
}

// Uses the program's own urlPathOf(), so these expectations test which files are listed and in
// what order. The encoding itself is tested against literal addresses in
// serverAddressesAreEncoded().
QStringList addresses(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths)
        out << baseUrl + QString::fromStdString(urlPathOf(path.toStdString()));
    return out;
}

// Bytes this process has read through read() so far (Linux), or -1.
qint64 bytesRead()
{
    // The counter covers the whole process, including the read of this file, and counts reads
    // answered from the page cache too. Callers therefore compare differences and leave a margin.
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Files of `size` bytes each whose digests the list gives; returns the list.
QByteArray layOutSized(const QStringList &paths, int size)
{
    // The content is the first letter of the path repeated `size` times, so b/b.dat and b/c.dat
    // are equal. A failed write gives a null array instead of a list.
    QByteArray list;
    for (const QString &path : paths) {
        const QByteArray content(size, path.at(0).toLatin1());
        if (!writeTestFile(path, content))
            return QByteArray();
        list += path.toUtf8() + ' ' + sha256Hex(content) + '\n';
    }
    return list;
}

// Sets a file's modification time, leaving its content alone.
bool setModified(const char *path, const struct timespec &time)
{
    // The first entry is the access time, left alone by UTIME_OMIT, and the second the
    // modification time. The change time cannot be set this way; the system moves it on with the
    // call, which is what gives such a file away.
    const struct timespec times[2] = {{0, UTIME_OMIT}, time};
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

// The struct starts out zeroed, so a failed stat() gives the time zero and not garbage.
struct timespec modifiedOf(const char *path)
{
    struct stat info
    {};
    ::stat(path, &info);
    return info.st_mtim;
}

} // namespace

class tst_firstthread : public QObject
{
    Q_OBJECT

private:
    // Taken once before the first case, while the process is still in its starting folder.
    QString startDir;
    // The path is made absolute at once, because the current folder changes from case to case and
    // the folder must still be found for its removal at the end.
    QTemporaryDir root{QDir::current().absoluteFilePath(QStringLiteral("root-XXXXXX"))};
    // Owns the folder of the running case and deletes it from disk when reset.
    QScopedPointer<QTemporaryDir> installation;

private slots:
    void initTestCase()
    {
        startDir = QDir::currentPath();
        QVERIFY(root.isValid());
    }

    // Each case gets a fresh installation folder one level below a folder of
    // its own, so that anything escaping upwards would show in that folder.
    void init()
    {
        installation.reset(new QTemporaryDir(root.path() + "/case-XXXXXX"));
        QVERIFY(installation->isValid());
        QVERIFY(QDir::setCurrent(installation->path()));
    }

    void cleanup()
    {
        // First leave the folder, then delete it; the other way round the process would be
        // standing in a folder that is gone.
        QDir::setCurrent(startDir);
        installation.reset();
    }

    void run_data()
    {
        // The body tests isNull(): QByteArray() writes no file, while QByteArray("") writes an
        // empty one. The same goes for folderList.
        QTest::addColumn<QByteArray>("patchList"); // null: no patchlist.txt at all
        QTest::addColumn<QByteArray>("folderList");
        QTest::addColumn<QStringList>("localFiles");
        QTest::addColumn<QStringList>("expected"); // listed paths, without the base URL
        QTest::addColumn<QStringList>("foldersAfter");

        const QByteArray a = "alpha", b = "bravo", c = "charlie";
        // Covers a nested path, a name without extension and an empty file, each with the digest
        // of what matchingFiles holds.
        const QByteArray matching = "a.dat " + sha256Hex(a) + "\ndata/maps/town01.dat " +
                                    sha256Hex(b) + "\nREADME " + sha256Hex(c) + "\nempty.bin " +
                                    emptyDigest + "\n";
        const QStringList matchingFiles{"data/maps/", "a.dat=alpha", "data/maps/town01.dat=bravo",
                                        "README=charlie", "empty.bin="};

        QTest::newRow("installation matches")
            << matching << QByteArray("data/maps\n") << matchingFiles << QStringList()
            << QStringList{"data", "data/maps"};
        // The list is copied first because replace() changes the array it is called on. A CR kept
        // at the end of a line would spoil the digest or the folder name.
        QTest::newRow("CR LF lists")
            << QByteArray(matching).replace("\n", "\r\n") << QByteArray("data/maps\r\n")
            << matchingFiles << QStringList() << QStringList{"data/maps"};
        QTest::newRow("no patchlist.txt")
            << QByteArray() << QByteArray() << QStringList() << QStringList() << QStringList();
        QTest::newRow("empty patchlist.txt")
            << QByteArray("") << QByteArray() << QStringList() << QStringList() << QStringList();

        // b.dat holds "brave" where "bravo" is listed. c.dat has the right content, but its digest
        // is listed in capitals, and that counts as no match. d.dat does not exist.
        QTest::newRow("missing, one byte off, uppercase digest")
            << "a.dat " + sha256Hex(a) + "\nb.dat " + sha256Hex(b) + "\nc.dat " +
                   sha256Hex(c).toUpper() + "\nd.dat " + sha256Hex(a) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha", "b.dat=brave", "c.dat=charlie"}
            << QStringList{"b.dat", "c.dat", "d.dat"} << QStringList();
        // Byte values decide: "B" is 0x42, "_" 0x5F and "a" 0x61, so capitals come first. "a"
        // stands before "a.dat" because it is the beginning of it. X is no digest, so such an
        // entry is reported.
        QTest::newRow("order by bytes, not by file")
            << QByteArray("b.dat X\na.dat X\nB.dat X\n_.dat X\na X\n") << QByteArray()
            << QStringList() << QStringList{"B.dat", "_.dat", "a", "a.dat", "b.dat"}
            << QStringList();
        // Only the first line for a path counts. The second digest would not match, yet the file
        // is not reported.
        QTest::newRow("duplicate path, right digest first")
            << "a.dat " + sha256Hex(a) + "\na.dat " + sha256Hex(b) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha"} << QStringList() << QStringList();
        // The same two lines the other way round: the later match does not rescue the file, and it
        // is reported once, not twice.
        QTest::newRow("duplicate path, wrong digest first, listed once")
            << "a.dat " + sha256Hex(b) + "\na.dat " + sha256Hex(a) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha"} << QStringList{"a.dat"} << QStringList();
        // b.dat stands behind the blank line and is not reported although it does not exist.
        QTest::newRow("blank line ends the list")
            << QByteArray("a.dat X\n\nb.dat X\n") << QByteArray() << QStringList()
            << QStringList{"a.dat"} << QStringList();

        // The names are reported as listed: dots in folder names, a leading dot and a backslash do
        // not change them.
        QTest::newRow("names as listed")
            << QByteArray("a.tar.gz X\nREADME X\nrelease1.2/readme X\nsub\\file.dat X\n"
                          "cfg/.hidden X\n")
            << QByteArray("release1.2\ncfg\n") << QStringList()
            << QStringList{"README", "a.tar.gz", "cfg/.hidden", "release1.2/readme",
                           "sub\\file.dat"}
            << QStringList{"release1.2", "cfg"};
        // The dot at the end is dropped both for the local test and for the address: "x." is
        // satisfied by the file x, and "y." is reported as y.
        QTest::newRow("x. is tested and fetched as x")
            << "x. " + sha256Hex(a) + "\ny. X\n"
            << QByteArray() << QStringList{"x=alpha"} << QStringList{"y"} << QStringList();

        // Paths that climb up, start at the root or name a drive are left out of the report and
        // not created, with slash or backslash. The good entries beside them are still handled.
        QTest::newRow("unsafe entries and folders skipped")
            << QByteArray("../x.dat X\nC:/x.dat X\n/abs.dat X\n..\\x.dat X\nok.dat X\n")
            << QByteArray("..\\up\n../up2\n/tmp\nC:/x\nkept\n") << QStringList()
            << QStringList{"ok.dat"} << QStringList{"kept"};

        // Escapes name the decoded file; a file under the literal name is
        // another file and does not count.
        QTest::newRow("escapes decoded once")
            << "a%20b.dat " + sha256Hex(a) + "\n%41.dat " + sha256Hex(b) + "\n50%25.dat " +
                   sha256Hex(c) + "\nmy%20maps/x(1).dat " + sha256Hex(a) + "\n"
            << QByteArray("my%20maps\n")
            << QStringList{"a b.dat=alpha", "A.dat=bravo", "50%.dat=charlie",
                           "my maps/x(1).dat=alpha"}
            << QStringList() << QStringList{"my maps"};
        // Files exist under the names as written, but the entries mean "a b.dat" and "A.dat",
        // which are missing. Both are reported, and the address list has "%" (0x25) before "a".
        QTest::newRow("literal name is not the listed file")
            << "a%20b.dat " + sha256Hex(a) + "\n%41.dat " + sha256Hex(b) + "\n"
            << QByteArray() << QStringList{"a%20b.dat=alpha", "%41.dat=bravo"}
            << QStringList{"%41.dat", "a%20b.dat"} << QStringList();
        // An escape needs two hex digits after the percent sign. "%.d" has none and "%4." only
        // one, so both stay as they are.
        QTest::newRow("a lone percent stays a percent")
            << "50%.dat " + sha256Hex(a) + "\n100%4.dat " + sha256Hex(b) + "\n"
            << QByteArray() << QStringList{"50%.dat=alpha", "100%4.dat=bravo"} << QStringList()
            << QStringList();
        // Decoded, these are "../x.dat", "/abs.dat", "..\x.dat", a name with a NUL byte and ".".
        // The path rules have to be applied after decoding, or all of them would pass as harmless
        // names. "kept%2Fdeeper" is a fine nested folder.
        QTest::newRow("unsafe after decoding, skipped")
            << QByteArray("%2E%2E/x.dat X\n%2Fabs.dat X\n..%5Cx.dat X\na%00b X\n%2E X\n"
                          "ok.dat X\n")
            << QByteArray("%2E%2E\n%2Ftmp\nkept%2Fdeeper\n") << QStringList()
            << QStringList{"ok.dat"} << QStringList{"kept/deeper"};
        // The first line that names a file counts, as for one path listed
        // twice; the file is checked and fetched once.
        QTest::newRow("one file under several spellings")
            << "data/./big.bin " + sha256Hex(b) + "\ndata/big.bin " + sha256Hex(a) +
                   "\ndata\\big.bin X\n" + "data//big.bin X\nx. " + sha256Hex(a) + "\nx " +
                   sha256Hex(b) + "\n"
            << QByteArray("data\n") << QStringList{"data/big.bin=alpha", "x=alpha"}
            << QStringList{"data/./big.bin"} << QStringList{"data"};

        // Parents are made along the way, so "a/b" already exists when its own line comes. An
        // existing folder is no error either.
        QTest::newRow("nested and existing folders")
            << QByteArray() << QByteArray("a/b/c\nexisting\nexisting/deeper\na/b\n")
            << QStringList{"existing/", "existing/keep.txt=keep"} << QStringList()
            << QStringList{"a", "a/b", "a/b/c", "existing", "existing/deeper"};

        // A folder read as a file has the digest of no bytes, which is just what the list gives
        // for cfg. It must still be reported, so the digest alone cannot decide.
        QTest::newRow("folder where a file belongs, even an empty one")
            << "cfg " + emptyDigest + "\nmaps X\n"
            << QByteArray() << QStringList{"cfg/", "maps/"} << QStringList{"cfg", "maps"}
            << QStringList();
        QTest::newRow("file in a folder nobody creates")
            << QByteArray("nowhere/z.dat X\n") << QByteArray() << QStringList()
            << QStringList{"nowhere/z.dat"} << QStringList();
        // "blocked" is a file, so "blocked/sub" cannot be made. The next folder is still made and
        // both files are still reported.
        QTest::newRow("folder blocked by a file, the run goes on")
            << "blocked/sub/f.dat X\nlater/g.dat " + sha256Hex(a) + "\n"
            << QByteArray("blocked/sub\nlater\n") << QStringList{"blocked=I am a file"}
            << QStringList{"blocked/sub/f.dat", "later/g.dat"} << QStringList{"later"};
    }

    void run()
    {
        QFETCH(QByteArray, patchList);
        QFETCH(QByteArray, folderList);
        QFETCH(QStringList, localFiles);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, foldersAfter);

        if (!patchList.isNull())
            QVERIFY(writeTestFile("patchlist.txt", patchList));
        if (!folderList.isNull())
            QVERIFY(writeTestFile("folders.txt", folderList));
        QVERIFY(layOut(localFiles));

        firstThread worker(baseUrl, nullptr);
        const Reports reports = runWorker(worker);

        // Exactly one signal of each kind, the count before the list.
        QCOMPARE(reports.order, (QStringList{"count", "list"}));
        QCOMPARE(reports.list, addresses(expected));
        QCOMPARE(reports.count, expected.size());
        for (const QString &folder : foldersAfter)
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Nothing above the installation, and nothing under an odd name.
        const QStringList parent = QDir("..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // The parent is the root folder shared by all cases. It holds one entry only because
        // cleanup() deletes each installation and because cases that put something beside it
        // remove that themselves.
        QCOMPARE(parent.size(), 1);
        // Here a backslash and a colon are ordinary characters in a file name, so a path handled
        // carelessly would appear as an oddly named entry inside the installation.
        QVERIFY(!QFileInfo::exists("..\\up"));
        QVERIFY(!QFileInfo::exists("C:"));
        QVERIFY(!QFileInfo::exists("tmp"));
    }

    void fileWhoseStatusCannotBeRead()
    {
        if (geteuid() == 0)
            QSKIP("root searches folders whatever their permission bits");
        QVERIFY(writeTestFile("patchlist.txt", "closed/a.dat " + sha256Hex("alpha") +
                                                   "\nopen.dat " + sha256Hex("bravo") + "\n"));
        QVERIFY(layOut({"closed/", "closed/a.dat=alpha", "open.dat=bravo"}));
        // Without the execute bit the names in the folder can be read, but the status of the files
        // in it cannot.
        QVERIFY(QFile::setPermissions("closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        firstThread worker(baseUrl, nullptr);
        const Reports reports = runWorker(worker);
        // Given back before the checks, since a failing check returns at once and the folder could
        // then not be emptied and deleted.
        QFile::setPermissions("closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        // A file whose state is unknown is fetched, even though its content is in fact right. The
        // other entry is checked as usual.
        QCOMPARE(reports.list, addresses({"closed/a.dat"}));
        QCOMPARE(reports.count, 1);
    }

    void unreadableFileWithEmptyDigest()
    {
        if (geteuid() == 0)
            QSKIP("root reads files whatever their permission bits");
        // The digest of an unreadable file is that of no bytes, the very value listed here. Only a
        // worker that also looks at the outcome reports the file.
        QVERIFY(writeTestFile("patchlist.txt", "locked.dat " + emptyDigest + "\n"));
        QVERIFY(writeTestFile("locked.dat", "secret"));
        QVERIFY(QFile::setPermissions("locked.dat", QFileDevice::Permissions()));

        firstThread worker(baseUrl, nullptr);
        QCOMPARE(runWorker(worker).list, addresses({"locked.dat"}));
    }

    void defaultBaseUrl()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a.dat X\n"));
        // Without arguments the worker takes its base address from patchServerBaseUrl().
        firstThread worker;
        QCOMPARE(runWorker(worker).list, QStringList{patchServerBaseUrl() + "a.dat"});
    }

    void utf8Paths()
    {
        QVERIFY(writeTestFile("patchlist.txt", "karte/st\xC3\xA4"
                                               "dte.dat X\n"));
        firstThread worker(baseUrl, nullptr);
        // The "ä" is the two bytes C3 A4 in the list, and each becomes an escape of its own.
        QCOMPARE(runWorker(worker).list, QStringList{baseUrl + "karte/st%C3%A4dte.dat"});
    }

    // The address keeps the listed escapes and escapes only what would
    // change the URL; path characters such as "(" and "+" stay readable.
    void serverAddressesAreEncoded()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a#1.dat X\nwhy?.txt X\n50%41.dat X\n"
                                               "Plain_name-1.2~x X\nsub\\f.dat X\n"
                                               "x(1).dat X\np+q.dat X\n100%.txt X\n"
                                               "a%20b.dat X\n"));
        firstThread worker(baseUrl, nullptr);
        // "#" would start a fragment and "?" a query, so they become %23 and %3F; the backslash
        // becomes %5C and a lone percent %25. "%41" and "%20" are complete escapes and are not
        // escaped again. The order follows the listed names, so "a#1" (0x23) comes before "a%20b"
        // (0x25).
        QCOMPARE(runWorker(worker).list,
                 (QStringList{baseUrl + "100%25.txt", baseUrl + "50%41.dat",
                              baseUrl + "Plain_name-1.2~x", baseUrl + "a%231.dat",
                              baseUrl + "a%20b.dat", baseUrl + "p+q.dat", baseUrl + "sub%5Cf.dat",
                              baseUrl + "why%3F.txt", baseUrl + "x(1).dat"}));
    }

    // A listed path through a link is never read through it, a folder is
    // never made through one, and a FIFO neither blocks nor is read.
    void linksAndSpecialFiles_data()
    {
        // A, B, R and F stand for digests that the test body fills in. Each row also lists
        // real.dat, which matches and must not be reported.
        QTest::addColumn<QString>("patchList");
        QTest::addColumn<QString>("folderList");
        QTest::addColumn<QStringList>("expected");

        // Each row's installation: real.dat (matching), outside/ beside the
        // installation with a.dat and sub/b.dat (matching their listed names).
        QTest::newRow("file link to a matching file outside") << "a.dat A\nreal.dat R\n"
                                                              << "" << QStringList{"a.dat"};
        // Here the link is a folder in the middle of the path, so checking the last part alone
        // would miss it.
        QTest::newRow("folder link to a matching tree outside")
            << "linked/sub/b.dat B\nreal.dat R\n"
            << "" << QStringList{"linked/sub/b.dat"};
        // The target lies inside the installation and has the listed content, but a link is still
        // not accepted as the file.
        QTest::newRow("file link to a matching file inside") << "inner.dat R\nreal.dat R\n"
                                                             << "" << QStringList{"inner.dat"};
        QTest::newRow("folders below a link are not made")
            << "real.dat R\n"
            << "linked/new\nlinked/sub/deeper\nmade/here\n"
            << QStringList();
        // F is the digest of no bytes, so a FIFO taken for an empty file would pass as up to date.
        QTest::newRow("FIFO at a listed path") << "fifo.dat F\nreal.dat R\n"
                                               << "" << QStringList{"fifo.dat"};
        QTest::newRow("FIFO behind a link") << "fifolink.dat F\nreal.dat R\n"
                                            << "" << QStringList{"fifolink.dat"};
    }

    void linksAndSpecialFiles()
    {
        QFETCH(QString, patchList);
        QFETCH(QString, folderList);
        QFETCH(QStringList, expected);

        // Named after this case's own folder and absolute, so the links below work from wherever
        // they are placed.
        const QString outside =
            QDir(installation->path() + "/../outside-" + QFileInfo(installation->path()).fileName())
                .absolutePath();
        QVERIFY(writeTestFile(outside + "/a.dat", "alpha"));
        QVERIFY(writeTestFile(outside + "/sub/b.dat", "bravo"));
        QVERIFY(::mkfifo(QFile::encodeName(outside + "/fifo").constData(), 0600) == 0);
        // Taken once everything outside is in place; the comparison after the run shows that
        // nothing was added, changed or removed there.
        const QMap<QString, QByteArray> before = folderSnapshot(outside);
        QVERIFY(writeTestFile("real.dat", "real"));
        QVERIFY(QFile::link(outside + "/a.dat", "a.dat"));
        QVERIFY(QFile::link(outside, "linked"));
        QVERIFY(QFile::link("real.dat", "inner.dat"));
        QVERIFY(::mkfifo("fifo.dat", 0600) == 0);
        QVERIFY(QFile::link(outside + "/fifo", "fifolink.dat"));

        // The blank before the letter and the line feed after it keep the replacement away from
        // letters inside file names.
        const QByteArray list = patchList.toUtf8()
                                    .replace(" A\n", " " + sha256Hex("alpha") + "\n")
                                    .replace(" B\n", " " + sha256Hex("bravo") + "\n")
                                    .replace(" R\n", " " + sha256Hex("real") + "\n")
                                    .replace(" F\n", " " + emptyDigest + "\n");
        QVERIFY(writeTestFile("patchlist.txt", list));
        QVERIFY(writeTestFile("folders.txt", folderList.toUtf8()));

        firstThread worker(baseUrl, nullptr);
        const Reports reports = runWorker(worker); // a blocked open would time out here
        QCOMPARE(reports.list, addresses(expected));
        QCOMPARE(folderSnapshot(outside), before);
        if (folderList.contains("made/here"))
            QVERIFY(QFileInfo("made/here").isDir());
        // Neither a link nor what it leads to is recorded as a known file.
        DigestCache cache;
        QVERIFY(cache.load());
        // The one record is that of real.dat, which is listed in every row.
        QCOMPARE(cache.size(), std::size_t(1));
        // The folder lies beside the installation, where cleanup() does not reach, and run()
        // expects to find nothing there.
        QDir(outside).removeRecursively();
    }

    // Parts and notes of files found up to date or no longer listed go, under
    // either naming scheme; those of files to fetch stay. Nothing that is not
    // ours goes: a listed file named like a part, a player's file, a link or
    // a folder with our name, and nothing is removed through a link.
    void leftoverPartsAreRemoved()
    {
        // The names come from ReplacementFile, as the downloader's do, so the case follows a
        // change of the naming scheme by itself.
        const auto part = [](const char *target) {
            return QString::fromStdString(ReplacementFile::temporaryPathFor(target));
        };
        const auto note = [](const char *target) {
            return QString::fromStdString(ReplacementFile::notePathFor(target));
        };
        // The older scheme appends a suffix to the target's own name.
        const auto legacy = [](const char *target) {
            return QString::fromLatin1(target) + ReplacementFile::legacySuffix;
        };
        const auto legacyNote = [](const char *target) {
            return QString::fromLatin1(target) + ReplacementFile::legacyNoteSuffix;
        };
        const QString outside =
            QDir(installation->path() + "/../outside-" + QFileInfo(installation->path()).fileName())
                .absolutePath();
        QVERIFY(writeTestFile(outside + "/" + part("x.bin"), "outside part"));
        QVERIFY(writeTestFile(outside + "/secret.dat", "outside secret"));
        const QMap<QString, QByteArray> outsideBefore = folderSnapshot(outside);

        // Shaped like the name of a part, but the patch list names it as a file of the
        // installation; being listed must outweigh the name.
        const QString lookalike = QStringLiteral("data/.corvan2-0123456789abcdef.part");
        QVERIFY(writeTestFile("patchlist.txt", "data/current.bin " + sha256Hex("current") +
                                                   "\ndata/needed.bin " + sha256Hex("new") +
                                                   "\ntop.bin " + sha256Hex("top") + '\n' +
                                                   lookalike.toUtf8() + ' ' + sha256Hex("listed") +
                                                   "\nlinked/x.bin " + sha256Hex("x") + '\n'));
        // "linked" becomes a link to the outside folder below, so the clean-up comes across it as
        // a listed folder. The part lying behind it must stay.
        QVERIFY(writeTestFile("folders.txt", "data\nlinked\n"));
        QVERIFY(layOut({"data/current.bin=current", "data/needed.bin=old", "top.bin=top",
                        lookalike + "=listed", "data/notes.txt=a player's notes"}));
        // Up to date: their parts go.
        QVERIFY(layOut({part("data/current.bin") + "=part", note("data/current.bin") + "=\"e\"",
                        legacy("top.bin") + "=part", legacyNote("top.bin") + "=\"e\""}));
        // Still needed: kept, the old scheme's for the download to take over.
        QVERIFY(layOut(
            {part("data/needed.bin") + "=needed part", note("data/needed.bin") + "=\"n\"",
             legacy("data/needed.bin") + "=older part", legacyNote("data/needed.bin") + "=\"o\""}));
        // No longer listed.
        QVERIFY(layOut({part("data/gone.bin") + "=gone", note("data/gone.bin") + "=\"g\"",
                        legacy("data/gone.bin") + "=gone", part("gone.bin") + "=gone"}));
        // Ours by name only.
        QVERIFY(QFile::link(outside + "/secret.dat", part("data/link.bin")));
        // A folder with the name of a note: the name fits, the kind does not, so it has to stay.
        QVERIFY(QDir().mkpath(note("data/folder.bin")));
        QVERIFY(QFile::link(outside, "linked"));

        firstThread worker(baseUrl, nullptr);
        const Reports reports = runWorker(worker);
        // needed.bin holds "old" where "new" is listed, and linked/x.bin is reached through a
        // link. The others match.
        QCOMPARE(reports.list, addresses({"data/needed.bin", "linked/x.bin"}));

        QStringList left;
        // Hidden and system entries are asked for because parts have dotted names and links may
        // count as system entries. The iterator does not follow links, so "linked" shows up but
        // not what lies behind it.
        QDirIterator it(".", QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        // Each path starts with "./", which mid(2) cuts off.
        while (it.hasNext())
            left << it.next().mid(2);
        left.sort();
        // All that may be left, including the cache the run itself has written. Both lists are
        // sorted because the iterator promises no order.
        QStringList expected = {"data",
                                "data/current.bin",
                                "data/needed.bin",
                                "data/notes.txt",
                                lookalike,
                                part("data/needed.bin"),
                                note("data/needed.bin"),
                                legacy("data/needed.bin"),
                                legacyNote("data/needed.bin"),
                                part("data/link.bin"),
                                note("data/folder.bin"),
                                "linked",
                                "top.bin",
                                "patchlist.txt",
                                "folders.txt",
                                DigestCache::fileName};
        expected.sort();
        QCOMPARE(left, expected);
        // The kept parts must also be untouched inside, since a download goes on from them.
        QCOMPARE(readTestFile(part("data/needed.bin")), QByteArray("needed part"));
        QCOMPARE(readTestFile(legacy("data/needed.bin")), QByteArray("older part"));
        QCOMPARE(readTestFile(lookalike), QByteArray("listed"));
        QCOMPARE(readTestFile("data/notes.txt"), QByteArray("a player's notes"));
        QCOMPARE(folderSnapshot(outside), outsideBefore);
        QDir(outside).removeRecursively();
    }

    // The second start reads none of the files the first one read.
    void cacheHitReadsNothing()
    {
        if (bytesRead() < 0)
            QSKIP("needs /proc/self/io to see what the worker read");
        const int size = 1 << 20;
        const QByteArray list =
            layOutSized({"a.dat", "b/b.dat", "b/c.dat", "d.dat", "e/f/g.dat"}, size);
        // missing.dat gives every run something to report, so the list proves that the run did its
        // work and did not merely read little.
        QVERIFY(writeTestFile("patchlist.txt", list + "missing.dat X\n"));
        const qint64 total = 5 * qint64(size);

        const auto readByRun = [&](bool fullCheck) {
            firstThread worker(baseUrl, nullptr);
            worker.setFullCheck(fullCheck);
            // Measured right around the run. The difference also holds the patch list, the cache
            // file and the counter's own file, hence the margins below.
            const qint64 before = bytesRead();
            const Reports reports = runWorker(worker);
            // QCOMPARE returns without a value when it fails, which a lambda returning a number
            // cannot do. The inner lambda returns nothing and takes that return.
            [&] { QCOMPARE(reports.list, addresses({"missing.dat"})); }();
            return bytesRead() - before;
        };
        const qint64 first = readByRun(false);
        // Five files of 1 MiB make 5242880 bytes, and the first run has to read them all.
        QVERIFY2(first >= total, qPrintable(QString::number(first)));
        QVERIFY(QFileInfo::exists(DigestCache::fileName));
        const qint64 second = readByRun(false);
        // Under 262144 bytes, a quarter of one file: enough for lists and cache, too little for
        // even one file to have been read.
        QVERIFY2(second < size / 4, qPrintable(QString::number(second)));
        // The cache is complete at this point, and the full check must read everything all the
        // same.
        const qint64 full = readByRun(true);
        QVERIFY2(full >= total, qPrintable(QString::number(full)));
    }

    // An installation that did not change leaves the cache file as it was:
    // nothing is written on a start that learnt nothing.
    void unchangedCacheIsNotWrittenAgain()
    {
        QVERIFY(writeTestFile("x.dat", "x"));
        QVERIFY(writeTestFile("patchlist.txt", "x.dat " + sha256Hex("x") + "\n"));
        // Zero stands for "no cache file". A save renames a new file into place, so a changed
        // inode number shows that one took place, even with equal content.
        const auto cacheInode = [] {
            struct stat status;
            return ::stat(DigestCache::fileName, &status) == 0 ? status.st_ino : ino_t(0);
        };
        {
            firstThread worker(baseUrl, nullptr);
            QCOMPARE(runWorker(worker).list, QStringList());
        }
        const ino_t written = cacheInode();
        QVERIFY(written != 0);
        {
            firstThread worker(baseUrl, nullptr);
            QCOMPARE(runWorker(worker).list, QStringList());
        }
        QCOMPARE(cacheInode(), written); // a rewrite would have renamed a new file over it

        // A file the list no longer names is dropped, and that is a change.
        QVERIFY(writeTestFile("patchlist.txt", "other.dat " + sha256Hex("o") + "\n"));
        {
            firstThread worker(baseUrl, nullptr);
            runWorker(worker);
        }
        // The new file is made while the old one still exists, so the two cannot share an inode
        // number.
        QVERIFY(cacheInode() != written);
        DigestCache cache;
        QVERIFY(cache.load());
        // x.dat is no longer listed and other.dat does not exist, so no record is left.
        QVERIFY(cache.isEmpty());
    }

    // Anything but the very file with the very stamp is read again.
    void changedFilesAreRead_data()
    {
        // Every row leaves at least one trace in the stamp. Putting the time back still moves the
        // change time, the replacement has another inode, and the grown file another size.
        QTest::addColumn<QString>("change");
        QTest::newRow("rewritten in place, same size, new time") << "rewrite";
        QTest::newRow("rewritten in place, modification time put back") << "rewrite, time back";
        QTest::newRow("replaced by another file with the same size and time") << "replace";
        QTest::newRow("grown, time put back") << "grow, time back";
    }

    void changedFilesAreRead()
    {
        QFETCH(QString, change);
        const QByteArray old(4096, 'o');
        QVERIFY(writeTestFile("x.dat", old));
        QVERIFY(writeTestFile("y.dat", "kept"));
        QVERIFY(writeTestFile("patchlist.txt",
                              "x.dat " + sha256Hex(old) + "\ny.dat " + sha256Hex("kept") + "\n"));
        {
            firstThread worker(baseUrl, nullptr);
            // This run finds both files in order and leaves the cache that the next one has to
            // doubt.
            QCOMPARE(runWorker(worker).list, QStringList());
        }
        // Read before the change, so that the old time can be put back exactly.
        const struct timespec oldTime = modifiedOf("x.dat");
        const QByteArray changed(change.startsWith("grow") ? 4097 : 4096, 'n');
        if (change == "replace") {
            QVERIFY(writeTestFile("x.new", changed));
            QVERIFY(setModified("x.new", oldTime));
            QVERIFY(::rename("x.new", "x.dat") == 0);
        } else {
            QFile file("x.dat");
            // ReadWrite does not empty the file, so the new bytes are written over the old ones.
            QVERIFY(file.open(QIODevice::ReadWrite)); // same inode
            QCOMPARE(file.write(changed), qint64(changed.size()));
            file.close();
            if (change.endsWith("time back"))
                QVERIFY(setModified("x.dat", oldTime));
        }

        firstThread worker(baseUrl, nullptr);
        // Only x.dat is reported; y.dat kept its stamp and its record.
        QCOMPARE(runWorker(worker).list, addresses({"x.dat"}));
        // And the cache now holds what the file really is.
        firstThread again(baseUrl, nullptr);
        QCOMPARE(runWorker(again).list, addresses({"x.dat"}));
    }

    // The cache trusts stamps. A record that matches a changed file (here
    // forged, as all time stamps put back would look) fools a normal start;
    // --full-check does not ask the cache.
    void fullCheckFindsWhatTheCacheHides()
    {
        const QByteArray good(1000, 'g');
        QVERIFY(writeTestFile("x.dat", "tampered"));
        QVERIFY(writeTestFile("patchlist.txt", "x.dat " + sha256Hex(good) + "\n"));
        DigestCache forged;
        // record() takes the stamp of the file as it is, "tampered", but stores the digest of the
        // content the list asks for. To a normal start the record looks right.
        QVERIFY(forged.record("x.dat", sha256Hex(good).toStdString()));
        QVERIFY(forged.save());

        firstThread normal(baseUrl, nullptr);
        QCOMPARE(runWorker(normal).list, QStringList());
        firstThread full(baseUrl, nullptr);
        full.setFullCheck(true);
        QVERIFY(full.isFullCheck());
        QCOMPARE(runWorker(full).list, addresses({"x.dat"}));
        // The full check rebuilt the cache from what it read.
        firstThread after(baseUrl, nullptr);
        // A normal start now finds the true digest in the cache. Had the full check left the
        // forged record alone, the list would be empty again.
        QCOMPARE(runWorker(after).list, addresses({"x.dat"}));
    }

    // A cache that cannot be trusted whole is not used at all, and the run
    // writes a good one; what cannot be replaced by a cache is named on the
    // console. Each damaged cache here holds a forged record that would hide
    // the outdated b.dat if it were believed. (Every kind of damage that makes
    // the cache load as nothing: tst_digestcache.)
    void damagedCacheIsIgnored_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("one byte changed") << "byte changed";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to a good cache") << "link";
    }

    void damagedCacheIsIgnored()
    {
        QFETCH(QString, damage);
        QVERIFY(writeTestFile("a.dat", "alpha"));
        // One letter off from the listed "bravo", so b.dat has to be reported in each run.
        QVERIFY(writeTestFile("b.dat", "brave"));
        QVERIFY(writeTestFile("patchlist.txt", "a.dat " + sha256Hex("alpha") + "\nb.dat " +
                                                   sha256Hex("bravo") + "\n"));
        DigestCache forged;
        QVERIFY(forged.record("a.dat", sha256Hex("alpha").toStdString()));
        // The forged record: the true stamp of b.dat with the digest the list wants.
        QVERIFY(forged.record("b.dat", sha256Hex("bravo").toStdString()));
        QVERIFY(forged.save());
        const QString name = QString::fromLatin1(DigestCache::fileName);
        QByteArray bytes = readTestFile(name);
        QVERIFY(!bytes.isEmpty());

        // Beside the installation and not in it, so the link leads out of the folder.
        const QString outside = QDir(installation->path() + "/../good-cache").absolutePath();
        if (damage == "byte changed") {
            // This spoils a.dat's record and leaves the forged one for b.dat whole. A reader that
            // skipped only the bad line would still believe the forgery and report nothing.
            const int at = bytes.indexOf("\n") + 70; // in a.dat's record, after its digest
            bytes[at] = bytes[at] == '9' ? '8' : '9';
        }
        QVERIFY(QFile::remove(name));
        if (damage == "folder") {
            QVERIFY(QDir().mkdir(name));
        } else if (damage == "fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
        } else if (damage == "link") {
            QVERIFY(writeTestFile(outside, bytes));
            QVERIFY(QFile::link(outside, name));
        } else {
            QVERIFY(writeTestFile(name, bytes));
        }

        // Something that can never be replaced by a cache is named on the
        // console, once a start; a damaged file is just written anew.
        const bool blocked = damage == "folder" || damage == "fifo" || damage == "link";
        // With an obstruction both kinds of start are tried, and the line has to appear in each. A
        // damaged file is tried once, since that run already replaces it.
        for (const bool fullCheck : {false, true}) {
            firstThread worker(baseUrl, nullptr);
            worker.setFullCheck(fullCheck);
            // Captures only this one run, so the comparison below can ask for the exact text.
            ConsoleCapture console;
            const Reports reports = runWorker(worker);
            console.stop();
            QCOMPARE(reports.list, addresses({"b.dat"}));
            const QByteArray line = QByteArray(DigestCache::fileName) + " is " +
                                    (damage == "folder" ? "a folder"
                                     : damage == "fifo" ? "a FIFO"
                                                        : "a link") +
                                    ": no digest cache can be kept, so every start reads every "
                                    "file; remove it to have one again\n";
            // Exactly one line for an obstruction and nothing at all for a damaged file, which is
            // no matter for the player.
            QCOMPARE(console.err(), blocked ? line : QByteArray());
            if (!blocked)
                break; // the first run has mended it
        }

        if (damage == "link") {
            // Neither read nor written through the link.
            QCOMPARE(readTestFile(outside), bytes);
            // Still a link, so the cache was not renamed over it either.
            QVERIFY(QFileInfo(name).isSymLink());
            // cleanup() deletes only the installation, so the file beside it has to go here.
            QVERIFY(QFile::remove(outside));
        } else if (damage != "folder" && damage != "fifo") {
            DigestCache rebuilt;
            QVERIFY(rebuilt.load());
            // Both files were read and recorded, b.dat too: the cache holds what a file is,
            // whether or not that matches the list.
            QCOMPARE(rebuilt.size(), std::size_t(2));
        }
    }

    // Records of files the list no longer holds are dropped.
    void cacheHoldsListedFilesOnly()
    {
        QVERIFY(writeTestFile("a.dat", "alpha"));
        QVERIFY(writeTestFile("gone.dat", "gone"));
        QVERIFY(writeTestFile("patchlist.txt", "a.dat " + sha256Hex("alpha") + "\n"));
        DigestCache old;
        // A correct record for a file that exists unchanged, so the missing list entry is the only
        // reason to drop it.
        QVERIFY(old.record("gone.dat", sha256Hex("gone").toStdString()));
        QVERIFY(old.record("a.dat", sha256Hex("alpha").toStdString()));
        QVERIFY(old.save());

        firstThread worker(baseUrl, nullptr);
        QCOMPARE(runWorker(worker).list, QStringList());
        DigestCache after;
        QVERIFY(after.load());
        QCOMPARE(after.size(), std::size_t(1));
        QVERIFY(writeTestFile("patchlist.txt", "gone.dat " + sha256Hex("gone") + "\n"));
        LocalFile file;
        QCOMPARE(file.inspect("gone.dat"), LocalFile::Kind::Regular);
        // The file still has its old stamp, so a record left in the cache would have answered.
        QCOMPARE(after.lookup("gone.dat", file.stamp()), std::string());
    }

    // What the patch downloader does after committing a file: the next start
    // need not read it.
    void downloadedFileRecordedForTheNextStart()
    {
        if (bytesRead() < 0)
            QSKIP("needs /proc/self/io to see what the worker read");
        // 1 MiB, large enough for a read of it to stand out from the lists and the cache.
        const QByteArray fresh(1 << 20, 'f');
        QVERIFY(writeTestFile("patchlist.txt", "data/new.dat " + sha256Hex(fresh) + "\n"));
        QVERIFY(writeTestFile("folders.txt", "data\n"));
        {
            firstThread worker(baseUrl, nullptr);
            // The first run makes the folder "data", which the download needs, and reports the
            // missing file.
            QCOMPARE(runWorker(worker).list, addresses({"data/new.dat"}));
        }
        {
            ReplacementFile download;
            QVERIFY(download.open("data/new.dat"));
            QVERIFY(download.write(fresh.constData(), std::size_t(fresh.size())));
            // The commit has to come before record(), which takes the stamp from the file under
            // its final name.
            QVERIFY(download.commit());
            DigestCache cache;
            // Loaded before the new record is added, because save() writes the whole cache and
            // would lose what was there.
            cache.load();
            QVERIFY(cache.record("data/new.dat", sha256Hex(fresh).toStdString()));
            QVERIFY(cache.save());
        }
        firstThread worker(baseUrl, nullptr);
        const qint64 before = bytesRead();
        QCOMPARE(runWorker(worker).list, QStringList());
        // Less than 262144 bytes read, so the digest came from the record and not from the file.
        QVERIFY(bytesRead() - before < fresh.size() / 4);
    }

    void stopBeforeTheFirstFile()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a.dat X\nb.dat X\n"));
        QVERIFY(writeTestFile("folders.txt", "made\n"));
        // An interruption requested before start() would be lost, since QThread ignores it while
        // no thread is running. It therefore has to come from within the thread.
        firstThread worker(baseUrl, nullptr);
        // started() comes on the worker's thread just before run().
        connect(
            &worker, &QThread::started, &worker, [&] { worker.requestInterruption(); },
            Qt::DirectConnection);
        const Reports reports = runWorker(worker);
        QVERIFY(worker.isFinished());
        // A stopped run reports nothing, not even an empty list, which would look like an
        // installation that is up to date.
        QCOMPARE(reports.order, QStringList());
        // The stop comes before the folders are made, too.
        QVERIFY(!QFileInfo::exists("made"));
    }

    void stopWhileHashingAHugeFile()
    {
        // 4 GiB, far more than can be read between the request below and the worker's next look at
        // it.
        const qint64 size = qint64(4) << 30;
        if (bytesRead() < 0)
            QSKIP("needs /proc/self/io to see how far the worker read");
        {
            QFile huge("huge.bin");
            QVERIFY(huge.open(QIODevice::WriteOnly));
            QVERIFY(huge.resize(size)); // sparse: no disk space, reads as zeros
        }
        QVERIFY(writeTestFile("patchlist.txt", "huge.bin X\n"));

        firstThread worker(baseUrl, nullptr);
        // Wired by hand instead of with runWorker(), which waits for the end; here the stop has to
        // come while the worker is reading.
        Reports reports;
        QObject receiver;
        connect(&worker, &firstThread::updateTotalProgressMaximumValue, &receiver,
                [&] { reports.order << "count"; });
        connect(&worker, &firstThread::afterFirstThread, &receiver,
                [&] { reports.order << "list"; });
        announceFinish(worker);
        const qint64 before = bytesRead();
        worker.start();
        // The list is tiny, so 16 MiB read can only mean that the worker is inside the huge file.
        // A worker that has already finished also ends the wait, and the checks below then fail
        // quickly instead of after a minute.
        QTRY_VERIFY_WITH_TIMEOUT(bytesRead() - before > (qint64(16) << 20) || worker.isFinished(),
                                 60000);
        worker.requestInterruption();
        waitForFinish(worker);
        // Delivers whatever was emitted, so that the empty order below really means that no signal
        // was sent.
        QCoreApplication::sendPostedEvents();

        QCOMPARE(reports.order, QStringList());
        const qint64 read = bytesRead() - before;
        // Less than 2 GiB read shows that the stop took effect within the file and not at its end.
        QVERIFY2(read < size / 2, qPrintable(QString("read %1 bytes of %2").arg(read).arg(size)));
    }
    // Quitting mid-run writes no cache: the last whole run's stays as it was.
    void stopLeavesTheOldCache()
    {
        if (bytesRead() < 0)
            QSKIP("needs /proc/self/io to see how far the worker read");
        QVERIFY(writeTestFile("a.dat", "alpha"));
        QVERIFY(writeTestFile("patchlist.txt", "a.dat " + sha256Hex("alpha") + "\n"));
        {
            // A whole run first, to have a cache that can be lost.
            firstThread worker(baseUrl, nullptr);
            QCOMPARE(runWorker(worker).list, QStringList());
        }
        const QByteArray cacheBefore = readTestFile(DigestCache::fileName);
        QVERIFY(!cacheBefore.isEmpty());
        {
            QFile huge("huge.bin");
            QVERIFY(huge.open(QIODevice::WriteOnly));
            QVERIFY(huge.resize(qint64(4) << 30));
        }
        QVERIFY(writeTestFile("patchlist.txt",
                              "a.dat " + sha256Hex("alpha") + "\nhuge.bin X\nz.dat X\n"));

        firstThread worker(baseUrl, nullptr);
        announceFinish(worker);
        const qint64 before = bytesRead();
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(bytesRead() - before > (qint64(16) << 20) || worker.isFinished(),
                                 60000);
        worker.requestInterruption();
        waitForFinish(worker);
        // Byte for byte the cache of the first run; the half-finished one must not have replaced
        // it.
        QCOMPARE(readTestFile(DigestCache::fileName), cacheBefore);
        // An interrupted run must not leave a half-written temporary file behind either.
        QCOMPARE(QDir().entryList({".corvan2-*"}, QDir::Files | QDir::Hidden), QStringList());
        DigestCache cache;
        QVERIFY(cache.load());
        // The one record is that of a.dat from the first run.
        QCOMPARE(cache.size(), std::size_t(1));
    }
};

PATCHER_TEST_CLASS(tst_firstthread)
#include "tst_firstthread.moc"
