#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testfiles.h"
#include "verify/digestcache.h"
#include "verify/firstthread.h"
#include "verify/urlpath.h"

#if defined(__SANITIZE_THREAD__)
#define TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_UNDER_TSAN 1
#endif
#endif
#ifdef TEST_UNDER_TSAN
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
    QObject::connect(
        &worker, &QThread::finished, &worker, [&worker] { __tsan_release(&worker); },
        Qt::DirectConnection);
#else
    Q_UNUSED(worker)
#endif
}

void waitForFinish(QThread &worker)
{
    QVERIFY(worker.wait(120000));
#ifdef TEST_UNDER_TSAN
    __tsan_acquire(&worker);
#endif
}

const QString baseUrl = QStringLiteral("http://127.0.0.1:18741/patch/");
const QByteArray emptyDigest =
    QByteArrayLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

QByteArray sha(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// Lays out local files: "path=content" writes a file, "path/" makes a folder.
bool layOut(const QStringList &items)
{
    for (const QString &item : items) {
        if (item.endsWith('/')) {
            if (!QDir().mkpath(item))
                return false;
        } else {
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
    QStringList order; // "count" / "list"
    int count = -1;
    QStringList list;
};

// Runs one worker the way the window does: signals connected with the
// automatic type to an object of this thread, so they arrive queued.
Reports runWorker(firstThread &worker)
{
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
    QCoreApplication::sendPostedEvents();
    return reports;
}

QStringList addresses(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths)
        out << baseUrl + QString::fromStdString(percentEncodedPath(path.toStdString()));
    return out;
}

// Bytes this process has read through read() so far (Linux), or -1.
qint64 bytesRead()
{
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

class TestFirstThread : public QObject
{
    Q_OBJECT

private:
    QString startDir;
    QTemporaryDir root{QDir::current().absoluteFilePath(QStringLiteral("root-XXXXXX"))};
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
        QDir::setCurrent(startDir);
        installation.reset();
    }

    void run_data()
    {
        QTest::addColumn<QByteArray>("patchList"); // null: no patchlist.txt at all
        QTest::addColumn<QByteArray>("folderList");
        QTest::addColumn<QStringList>("localFiles");
        QTest::addColumn<QStringList>("expected"); // listed paths, without the base URL
        QTest::addColumn<QStringList>("foldersAfter");

        const QByteArray a = "alpha", b = "bravo", c = "charlie";
        const QByteArray matching = "a.dat " + sha(a) + "\ndata/maps/town01.dat " + sha(b) +
                                    "\nREADME " + sha(c) + "\nempty.bin " + emptyDigest + "\n";
        const QStringList matchingFiles{"data/maps/", "a.dat=alpha", "data/maps/town01.dat=bravo",
                                        "README=charlie", "empty.bin="};

        QTest::newRow("installation matches")
            << matching << QByteArray("data/maps\n") << matchingFiles << QStringList()
            << QStringList{"data", "data/maps"};
        QTest::newRow("CR LF lists")
            << QByteArray(matching).replace("\n", "\r\n") << QByteArray("data/maps\r\n")
            << matchingFiles << QStringList() << QStringList{"data/maps"};
        QTest::newRow("no patchlist.txt")
            << QByteArray() << QByteArray() << QStringList() << QStringList() << QStringList();
        QTest::newRow("empty patchlist.txt")
            << QByteArray("") << QByteArray() << QStringList() << QStringList() << QStringList();

        QTest::newRow("missing, one byte off, uppercase digest")
            << "a.dat " + sha(a) + "\nb.dat " + sha(b) + "\nc.dat " + sha(c).toUpper() +
                   "\nd.dat " + sha(a) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha", "b.dat=brave", "c.dat=charlie"}
            << QStringList{"b.dat", "c.dat", "d.dat"} << QStringList();
        QTest::newRow("order by bytes, not by file")
            << QByteArray("b.dat X\na.dat X\nB.dat X\n_.dat X\na X\n") << QByteArray()
            << QStringList() << QStringList{"B.dat", "_.dat", "a", "a.dat", "b.dat"}
            << QStringList();
        QTest::newRow("duplicate path, right digest first")
            << "a.dat " + sha(a) + "\na.dat " + sha(b) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha"} << QStringList() << QStringList();
        QTest::newRow("duplicate path, wrong digest first, listed once")
            << "a.dat " + sha(b) + "\na.dat " + sha(a) + "\n"
            << QByteArray() << QStringList{"a.dat=alpha"} << QStringList{"a.dat"} << QStringList();
        QTest::newRow("blank line ends the list")
            << QByteArray("a.dat X\n\nb.dat X\n") << QByteArray() << QStringList()
            << QStringList{"a.dat"} << QStringList();

        QTest::newRow("names as listed")
            << QByteArray("a.tar.gz X\nREADME X\nrelease1.2/readme X\nsub\\file.dat X\n"
                          "cfg/.hidden X\n")
            << QByteArray("release1.2\ncfg\n") << QStringList()
            << QStringList{"README", "a.tar.gz", "cfg/.hidden", "release1.2/readme",
                           "sub\\file.dat"}
            << QStringList{"release1.2", "cfg"};
        QTest::newRow("x. is tested and fetched as x")
            << "x. " + sha(a) + "\ny. X\n"
            << QByteArray() << QStringList{"x=alpha"} << QStringList{"y"} << QStringList();

        QTest::newRow("unsafe entries and folders skipped")
            << QByteArray("../x.dat X\nC:/x.dat X\n/abs.dat X\n..\\x.dat X\nok.dat X\n")
            << QByteArray("..\\up\n../up2\n/tmp\nC:/x\nkept\n") << QStringList()
            << QStringList{"ok.dat"} << QStringList{"kept"};

        QTest::newRow("nested and existing folders")
            << QByteArray() << QByteArray("a/b/c\nexisting\nexisting/deeper\na/b\n")
            << QStringList{"existing/", "existing/keep.txt=keep"} << QStringList()
            << QStringList{"a", "a/b", "a/b/c", "existing", "existing/deeper"};

        QTest::newRow("folder where a file belongs, even an empty one")
            << "cfg " + emptyDigest + "\nmaps X\n"
            << QByteArray() << QStringList{"cfg/", "maps/"} << QStringList{"cfg", "maps"}
            << QStringList();
        QTest::newRow("file in a folder nobody creates")
            << QByteArray("nowhere/z.dat X\n") << QByteArray() << QStringList()
            << QStringList{"nowhere/z.dat"} << QStringList();
        QTest::newRow("folder blocked by a file, the run goes on")
            << "blocked/sub/f.dat X\nlater/g.dat " + sha(a) + "\n"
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

        QCOMPARE(reports.order, (QStringList{"count", "list"}));
        QCOMPARE(reports.list, addresses(expected));
        QCOMPARE(reports.count, expected.size());
        for (const QString &folder : foldersAfter)
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // Nothing above the installation, and nothing under an odd name.
        const QStringList parent = QDir("..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QCOMPARE(parent.size(), 1);
        QVERIFY(!QFileInfo::exists("..\\up"));
        QVERIFY(!QFileInfo::exists("C:"));
        QVERIFY(!QFileInfo::exists("tmp"));
    }

    void fileWhoseStatusCannotBeRead()
    {
        if (geteuid() == 0)
            QSKIP("root searches folders whatever their permission bits");
        QVERIFY(writeTestFile("patchlist.txt", "closed/a.dat " + sha("alpha") + "\nopen.dat " +
                                                   sha("bravo") + "\n"));
        QVERIFY(layOut({"closed/", "closed/a.dat=alpha", "open.dat=bravo"}));
        QVERIFY(QFile::setPermissions("closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        firstThread worker(baseUrl, nullptr);
        const Reports reports = runWorker(worker);
        QFile::setPermissions("closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        QCOMPARE(reports.list, addresses({"closed/a.dat"}));
        QCOMPARE(reports.count, 1);
    }

    void unreadableFileWithEmptyDigest()
    {
        if (geteuid() == 0)
            QSKIP("root reads files whatever their permission bits");
        QVERIFY(writeTestFile("patchlist.txt", "locked.dat " + emptyDigest + "\n"));
        QVERIFY(writeTestFile("locked.dat", "secret"));
        QVERIFY(QFile::setPermissions("locked.dat", QFileDevice::Permissions()));

        firstThread worker(baseUrl, nullptr);
        QCOMPARE(runWorker(worker).list, addresses({"locked.dat"}));
    }

    void defaultBaseUrl()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a.dat X\n"));
        firstThread worker;
        const Reports reports = runWorker(worker);
        QCOMPARE(reports.list.size(), 1);
        QVERIFY(reports.list.front().startsWith("http"));
        QVERIFY(reports.list.front().endsWith("/a.dat"));
    }

    void utf8Paths()
    {
        QVERIFY(writeTestFile("patchlist.txt", "karte/st\xC3\xA4"
                                               "dte.dat X\n"));
        firstThread worker(baseUrl, nullptr);
        QCOMPARE(runWorker(worker).list, QStringList{baseUrl + "karte/st%C3%A4dte.dat"});
    }

    // The address carries the listed bytes, whatever URLs make of them.
    void serverAddressesAreEncoded()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a#1.dat X\nwhy?.txt X\n50%41.dat X\n"
                                               "Plain_name-1.2~x X\nsub\\f.dat X\n"));
        firstThread worker(baseUrl, nullptr);
        QCOMPARE(
            runWorker(worker).list,
            (QStringList{baseUrl + "50%2541.dat", baseUrl + "Plain_name-1.2~x",
                         baseUrl + "a%231.dat", baseUrl + "sub%5Cf.dat", baseUrl + "why%3F.txt"}));
    }

    void stopBeforeTheFirstFile()
    {
        QVERIFY(writeTestFile("patchlist.txt", "a.dat X\nb.dat X\n"));
        QVERIFY(writeTestFile("folders.txt", "made\n"));
        firstThread worker(baseUrl, nullptr);
        // started() comes on the worker's thread just before run().
        connect(
            &worker, &QThread::started, &worker, [&] { worker.requestInterruption(); },
            Qt::DirectConnection);
        const Reports reports = runWorker(worker);
        QVERIFY(worker.isFinished());
        QCOMPARE(reports.order, QStringList());
        QVERIFY(!QFileInfo::exists("made"));
    }

    void stopWhileHashingAHugeFile()
    {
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
        Reports reports;
        QObject receiver;
        connect(&worker, &firstThread::updateTotalProgressMaximumValue, &receiver,
                [&] { reports.order << "count"; });
        connect(&worker, &firstThread::afterFirstThread, &receiver,
                [&] { reports.order << "list"; });
        announceFinish(worker);
        const qint64 before = bytesRead();
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(bytesRead() - before > (qint64(16) << 20) || worker.isFinished(),
                                 60000);
        worker.requestInterruption();
        waitForFinish(worker);
        QCoreApplication::sendPostedEvents();

        QCOMPARE(reports.order, QStringList());
        const qint64 read = bytesRead() - before;
        QVERIFY2(read < size / 2, qPrintable(QString("read %1 bytes of %2").arg(read).arg(size)));
    }
};

QTEST_GUILESS_MAIN(TestFirstThread)
#include "tst_firstthread.moc"
