/*
 * Exercises the digest cache mostly through its file: records go in with a path, a stamp and a
 * digest, the cache is saved, and a load must give back the same answers or nothing at all. The
 * file has a fixed name in the current folder, so init() moves each case into an empty folder and
 * cleanup() moves back. The cases cover odd names and extreme stamps, refused input, damaged or
 * obstructed cache files, and links. One group follows the mark of a complete run through later
 * changes to records and files.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

#include <cstdint>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "files/localfile.h"
#include "files/replacementfile.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "verify/digestcache.h"

namespace {

// 64 lowercase hex digits, the form insert() takes; insertRefusesWhatWouldNotLoad() shows that 63
// digits or capitals are refused.
const std::string digestA = std::string(64, 'a');
const std::string digestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// All seven fields have different values, so two fields swapped on the way through the file would
// not go unnoticed.
FileStamp sampleStamp()
{
    FileStamp stamp;
    stamp.size = 262144;
    stamp.modifiedSeconds = 1700000000;
    stamp.modifiedNanoseconds = 123456789;
    stamp.changedSeconds = 1700000001;
    stamp.changedNanoseconds = 987654321;
    stamp.device = 2049;
    stamp.inode = 1234567;
    return stamp;
}

// Whatever is not a regular file yields a default stamp rather than a failure, so callers must use
// this only on files they have just written.
FileStamp stampOnDisk(const char *path)
{
    LocalFile file;
    return file.inspect(path) == LocalFile::Kind::Regular ? file.stamp() : FileStamp();
}

} // namespace

// The cache as a file: what is saved loads back exactly, and a record only
// answers for the very stamp it was made with.
class tst_digestcache : public QObject
{
    Q_OBJECT

private:
    // The current folder belongs to the whole process; this is where cleanup() returns to.
    QString home;

private slots:
    void init()
    {
        // The path "case" is relative, so this only works from the starting folder. Whatever an
        // earlier case left there is deleted before the new folder is made.
        home = QDir::currentPath();
        QDir("case").removeRecursively();
        // Two levels, so that a case can put things in "../outside" and still have them deleted
        // with "case" by the next init().
        QVERIFY(QDir().mkpath("case/install"));
        QVERIFY(QDir::setCurrent("case/install"));
    }

    // Without the way back, the next init() would take the inner folder for home and build its own
    // "case" inside it.
    void cleanup() { QDir::setCurrent(home); }

    void savedRecordsLoadBack()
    {
        // The ends of the number ranges: negative seconds, the lowest and highest signed 64-bit
        // values, and unsigned values that would turn into -1 if they passed through a signed
        // type.
        FileStamp extreme;
        extreme.size = std::numeric_limits<std::int64_t>::max();
        extreme.modifiedSeconds = -86400; // before 1970
        extreme.modifiedNanoseconds = 999999999;
        extreme.changedSeconds = std::numeric_limits<std::int64_t>::min();
        extreme.device = std::numeric_limits<std::uint64_t>::max();
        extreme.inode = std::numeric_limits<std::uint64_t>::max();

        DigestCache cache;
        QVERIFY(cache.insert("data/maps/town01.dat", sampleStamp(), digestA));
        // The trailing blank is part of the name and has to survive the saved line.
        QVERIFY(cache.insert("name with blanks ", extreme, digestB));
        // The literal is split because a hex escape takes in all hex digits that follow, and the
        // "d" of "dte" is one. The "%41" must come back as these three characters and not as "A".
        QVERIFY(cache.insert("karte/st\xC3\xA4"
                             "dte#1%41.dat",
                             sampleStamp(), digestB));
        QVERIFY(cache.insert("sub\\back.dat", sampleStamp(), digestA));
        QVERIFY(cache.save());
        QVERIFY(QFileInfo::exists(DigestCache::fileName));

        DigestCache loaded;
        QVERIFY(loaded.load());
        QCOMPARE(loaded.size(), std::size_t(4));
        QCOMPARE(loaded.lookup("data/maps/town01.dat", sampleStamp()), digestA);
        QCOMPARE(loaded.lookup("name with blanks ", extreme), digestB);
        QCOMPARE(loaded.lookup("karte/st\xC3\xA4"
                               "dte#1%41.dat",
                               sampleStamp()),
                 digestB);
        QCOMPARE(loaded.lookup("sub\\back.dat", sampleStamp()), digestA);
        // The same name without its trailing blank is another path; an answer here would mean that
        // names are trimmed.
        QCOMPARE(loaded.lookup("name with blanks", extreme), std::string());
        // Saved beside itself and renamed: no temporary file stays.
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromLatin1(DigestCache::fileName)});
    }

    // Thousands of records, lines longer than a read block and names that
    // come, go and come back: every live record loads back, in the same file
    // whatever order they were made in.
    void manyRecordsRoundTrip()
    {
        // 1234 gives "data/d12/f1234.bin". The multiples of 997 below 5000 are 0, 997, 1994, 2991,
        // 3988 and 4985, so six names are over 70000 characters long.
        const auto nameOf = [](int n) {
            std::string name = "data/d" + std::to_string(n / 100) + "/f" + std::to_string(n);
            // Some names longer than a 64 KiB block, so lines span blocks.
            if (n % 997 == 0)
                name += std::string(70000, 'x');
            return name + ".bin";
        };
        // Only the inode differs between the stamps, so a record filed under a wrong name cannot
        // answer.
        const auto stampOf = [](int n) {
            FileStamp stamp = sampleStamp();
            stamp.inode = std::uint64_t(n);
            return stamp;
        };
        const int count = 5000;
        DigestCache forward;
        for (int n = 0; n < count; ++n)
            QVERIFY(forward.insert(nameOf(n), stampOf(n), n % 2 ? digestA : digestB));
        // Removed, then partly set again: a removed name must not answer.
        for (int n = 0; n < count; n += 3)
            forward.remove(nameOf(n));
        // Every third name was removed and every sixth comes back, so the odd multiples of 3 (3,
        // 9, 15 and so on) stay away. Of 5000 names 833 are gone and 4167 remain.
        for (int n = 0; n < count; n += 6)
            QVERIFY(forward.insert(nameOf(n), stampOf(n), n % 2 ? digestA : digestB));
        QVERIFY(forward.save());
        // Read now, because the save of the second cache replaces this file.
        const QByteArray forwardBytes = readTestFile(QString::fromLatin1(DigestCache::fileName));

        DigestCache backward;
        // The same 4167 records are made from the highest number down and with no removal on the
        // way. Equal files then show that neither the order of inserts nor a removed name leaves a
        // trace.
        for (int n = count - 1; n >= 0; --n) {
            if (n % 3 != 0 || n % 6 == 0)
                QVERIFY(backward.insert(nameOf(n), stampOf(n), n % 2 ? digestA : digestB));
        }
        QVERIFY(backward.save());
        QCOMPARE(readTestFile(QString::fromLatin1(DigestCache::fileName)), forwardBytes);

        DigestCache loaded;
        QVERIFY(loaded.load());
        QCOMPARE(loaded.size(), backward.size());
        // From here a record counts as unused until a lookup finds it. The loop below asks for
        // even numbers only.
        loaded.markAllUnused();
        for (int n = 0; n < count; ++n) {
            // The same rule as in the backward loop: not a multiple of 3, or a multiple of 6.
            const bool kept = n % 3 != 0 || n % 6 == 0;
            const std::string digest = n % 2 ? digestA : digestB;
            // Every other one is used and so survives dropUnused().
            if (n % 2 == 0)
                QCOMPARE(loaded.lookup(nameOf(n), stampOf(n)), kept ? digest : std::string());
        }
        loaded.dropUnused();
        for (int n = 0; n < count; ++n) {
            // Each even multiple of 3 is also a multiple of 6, so all 2500 even numbers are still
            // there. Even numbers were given digestB, which is why no other digest is expected.
            const bool kept = (n % 3 != 0 || n % 6 == 0) && n % 2 == 0;
            QCOMPARE(loaded.lookup(nameOf(n), stampOf(n)), kept ? digestB : std::string());
        }
        // This record was loaded, left unused and dropped; its name must be free to be set again.
        QVERIFY(loaded.insert(nameOf(1), stampOf(1), digestA));
        QCOMPARE(loaded.lookup(nameOf(1), stampOf(1)), digestA);
    }

    void lookupNeedsTheWholeStamp_data()
    {
        // The numbers select the case in the switch of lookupNeedsTheWholeStamp(), so rows and
        // cases have to be changed together.
        QTest::addColumn<int>("field"); // which field differs; -1: none
        QTest::newRow("same stamp") << -1;
        QTest::newRow("size") << 0;
        QTest::newRow("modification seconds") << 1;
        QTest::newRow("modification nanoseconds") << 2;
        QTest::newRow("change seconds") << 3;
        QTest::newRow("change nanoseconds") << 4;
        QTest::newRow("device") << 5;
        QTest::newRow("inode") << 6;
    }

    void lookupNeedsTheWholeStamp()
    {
        QFETCH(int, field);
        DigestCache cache;
        cache.insert("a.dat", sampleStamp(), digestA);
        FileStamp other = sampleStamp();
        // One field moves by the smallest possible step while the other six stay equal, which
        // shows that each of them is compared on its own. A value of -1 falls to the default and
        // leaves the stamp as it was.
        switch (field) {
        case 0:
            other.size += 1;
            break;
        case 1:
            other.modifiedSeconds += 1;
            break;
        case 2:
            other.modifiedNanoseconds += 1;
            break;
        case 3:
            other.changedSeconds += 1;
            break;
        case 4:
            other.changedNanoseconds += 1;
            break;
        case 5:
            other.device += 1;
            break;
        case 6:
            other.inode += 1;
            break;
        default:
            break;
        }
        QCOMPARE(cache.lookup("a.dat", other), field < 0 ? digestA : std::string());
    }

    void insertRefusesWhatWouldNotLoad_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("digest");
        // The right length, with only the case of the letters wrong.
        QTest::newRow("uppercase digest") << QByteArray("a.dat") << QByteArray(64, 'A');
        QTest::newRow("short digest") << QByteArray("a.dat") << QByteArray(63, 'a');
        QTest::newRow("empty path") << QByteArray() << QByteArray(64, 'a');
        // Records are lines, so a line feed inside a path would split one.
        QTest::newRow("path with LF") << QByteArray("a\nb") << QByteArray(64, 'a');
        QTest::newRow("path leaving") << QByteArray("../a.dat") << QByteArray(64, 'a');
    }

    void insertRefusesWhatWouldNotLoad()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, digest);
        DigestCache cache;
        QVERIFY(!cache.insert(path.toStdString(), sampleStamp(), digest.toStdString()));
        // A refused insert must leave nothing behind, and the empty cache must still make a file
        // that loads.
        QVERIFY(cache.isEmpty());
        QVERIFY(cache.save());
        QVERIFY(cache.load());
    }

    // The downloader's call: the stamp is taken from the file itself.
    void recordTakesTheFilesStamp()
    {
        QVERIFY(writeTestFile("data/new.dat", "fresh"));
        // A link's target is resolved from the folder the link is in, so "new.dat" means
        // data/new.dat.
        QVERIFY(QFile::link("new.dat", "data/link.dat"));
        QVERIFY(::mkfifo("data/fifo.dat", 0600) == 0);

        DigestCache cache;
        QVERIFY(cache.record("data/new.dat", digestA));
        QCOMPARE(cache.lookup("data/new.dat", stampOnDisk("data/new.dat")), digestA);
        // A failed record() also takes away what the cache held for that path: the size goes from
        // 1 to 0. An outdated record therefore cannot go on answering after a failed update.
        QVERIFY(!cache.record("data/new.dat", "not a digest"));
        QCOMPARE(cache.size(), std::size_t(0));

        // insert() takes the stamp it is given, so it can plant a record for a link. The refused
        // record() on the next line has to remove it, or isEmpty() fails at the end.
        cache.insert("data/link.dat", sampleStamp(), digestA);
        QVERIFY(!cache.record("data/link.dat", digestA)); // no stamp through a link
        QVERIFY(!cache.record("data/fifo.dat", digestA)); // nor of a FIFO (and no block)
        QVERIFY(!cache.record("data/missing.dat", digestA));
        QVERIFY(cache.isEmpty());
    }

    // A cache that cannot be trusted whole loads as nothing; what stands in
    // its place when it is no file at all is named. Each damaged cache holds
    // records that would be believed if it were read in part.
    void damagedCacheLoadsNothing_data()
    {
        // The texts are compared literally in the test body. One that matches no branch would
        // write back the valid cache, which then loads, and the row would fail.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("obstruction");
        QTest::newRow("truncated") << "truncated" << QString();
        QTest::newRow("trailer cut off") << "no trailer" << QString();
        QTest::newRow("random bytes") << "random" << QString();
        QTest::newRow("older format") << "old format" << QString();
        QTest::newRow("a line after the trailer") << "after trailer" << QString();
        QTest::newRow("no newline at the end") << "no last newline" << QString();
        QTest::newRow("one byte changed") << "byte changed" << QString();
        QTest::newRow("unreadable") << "unreadable" << QString();
        QTest::newRow("a folder") << "folder"
                                  << "a folder";
        QTest::newRow("a FIFO") << "fifo"
                                << "a FIFO";
        QTest::newRow("a link to a good cache") << "link"
                                                << "a link";
    }

    void damagedCacheLoadsNothing()
    {
        QFETCH(QString, damage);
        QFETCH(QString, obstruction);
        if (damage == "unreadable" && geteuid() == 0)
            QSKIP("root reads files whatever their permission bits");
        // Each row starts from a cache that is known to be complete, so that the damage alone can
        // explain a failed load.
        DigestCache valid;
        QVERIFY(valid.insert("a.dat", sampleStamp(), digestA));
        QVERIFY(valid.insert("b.dat", sampleStamp(), digestB));
        QVERIFY(valid.save());
        const QString name = QString::fromLatin1(DigestCache::fileName);
        QByteArray bytes = readTestFile(name);
        QVERIFY(!bytes.isEmpty());

        if (damage == "truncated") {
            bytes.truncate(bytes.size() / 2);
        } else if (damage == "no trailer") {
            // Cuts exactly before the trailer, which leaves both records whole. Only the missing
            // end can give the damage away.
            bytes.truncate(bytes.lastIndexOf("end "));
        } else if (damage == "random") {
            for (char &c : bytes)
                c = char(QRandomGenerator::global()->bounded(256));
        } else if (damage == "after trailer") {
            bytes.append("a.dat\n");
        } else if (damage == "no last newline") {
            bytes.chop(1);
        } else if (damage == "old format") {
            // A cache without the mark of a complete run carries a 1 in its first line, so this
            // replacement finds its text.
            bytes.replace("cache 1\n", "cache 0\n");
        } else if (damage == "byte changed") {
            // indexOf() gives the line feed that ends the header, and the record starts one byte
            // later. Adding 70 therefore lands on character 69 of the record, while a digest of 64
            // digits ends at character 63.
            const int at = bytes.indexOf("\n") + 70; // in a.dat's record, after its digest
            // Whatever stood there, the byte really changes: a 9 becomes an 8, and everything else
            // becomes a 9.
            bytes[at] = bytes[at] == '9' ? '8' : '9';
        }
        // The name has to be free before a folder, a FIFO or a link can take it.
        QVERIFY(QFile::remove(name));
        if (damage == "folder") {
            QVERIFY(QDir().mkdir(name));
        } else if (damage == "fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
        } else if (damage == "link") {
            // The linked cache is undamaged, so a load that followed the link would succeed and
            // fail the test.
            QVERIFY(QDir().mkpath("../outside"));
            QVERIFY(writeTestFile("../outside/cache", bytes));
            QVERIFY(QFile::link("../outside/cache", name));
        } else {
            QVERIFY(writeTestFile(name, bytes));
            if (damage == "unreadable")
                QVERIFY(QFile::setPermissions(name, QFileDevice::WriteOwner));
        }

        DigestCache cache;
        // Opening a FIFO for reading normally waits for a writer, and there is none here.
        QVERIFY(!cache.load()); // a FIFO must not keep it waiting either
        QVERIFY(cache.isEmpty());
        QCOMPARE(QString::fromStdString(DigestCache::obstruction()), obstruction);
    }

    // A complete run's mark holds while the records are the ones that run
    // left and answers for the files only while each has its stamp.
    void completeRunMark_data()
    {
        // "marked" says whether the mark is read back, "unchanged" whether it still vouches for
        // the files. Changes to the records cost the mark itself; changes on disk leave the mark
        // but not its answer.
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("nothing") << "nothing" << true << true;
        QTest::newRow("rebuilt, every file as it was") << "rebuilt" << true << true;
        QTest::newRow("a record set anew") << "inserted" << false << false;
        QTest::newRow("a record removed") << "removed" << false << false;
        QTest::newRow("an unlisted record dropped") << "dropped" << false << false;
        QTest::newRow("a file written") << "written" << true << false;
        QTest::newRow("a file deleted") << "deleted" << true << false;
        QTest::newRow("a listed file without record") << "one more listed" << true << false;
        QTest::newRow("saved without a mark (format 1)") << "unmarked" << false << false;
    }

    void completeRunMark()
    {
        QFETCH(QString, after);
        QFETCH(bool, marked);
        QFETCH(bool, unchanged);
        QVERIFY(writeTestFile("a.dat", "a"));
        QVERIFY(writeTestFile("data/b.dat", "b"));
        constexpr std::int64_t finishedAt = 1797562200;
        {
            DigestCache cache;
            QVERIFY(cache.record("a.dat", digestA));
            QVERIFY(cache.record("data/b.dat", digestB));
            // The second value is the number of listed files. With 3 listed and only 2 records,
            // one file is unaccounted for, so the mark is kept but cannot vouch for the
            // installation.
            if (after != "unmarked")
                cache.markComplete({finishedAt, after == "one more listed" ? 3u : 2u});
            QVERIFY(cache.save());
        }
        DigestCache cache;
        QVERIFY(cache.load());
        // Both records are looked up and so count as used; dropUnused() then finds nothing to drop
        // and the mark survives.
        if (after == "rebuilt") {
            cache.markAllUnused();
            QCOMPARE(cache.lookup("a.dat", stampOnDisk("a.dat")), digestA);
            QCOMPARE(cache.lookup("data/b.dat", stampOnDisk("data/b.dat")), digestB);
            cache.dropUnused();
        } else if (after == "inserted") {
            // Even the same digest for the same unchanged file counts as a new record and ends the
            // mark.
            QVERIFY(cache.record("a.dat", digestA));
        } else if (after == "removed") {
            cache.remove("a.dat");
        } else if (after == "dropped") {
            // Only a.dat is looked up, so dropUnused() takes b.dat's record away and the mark with
            // it.
            cache.markAllUnused();
            QCOMPARE(cache.lookup("a.dat", stampOnDisk("a.dat")), digestA);
            cache.dropUnused();
        } else if (after == "written") {
            QTest::qSleep(20); // a new change time, on coarse clocks too
            // "B" is as long as "b", so the size cannot give the change away; the times in the
            // stamp have to.
            QVERIFY(writeTestFile("data/b.dat", "B"));
        } else if (after == "deleted") {
            QVERIFY(QFile::remove("a.dat"));
        }
        // What counts is what a later start reads back.
        if (cache.changed())
            QVERIFY(cache.save());
        // If nothing had changed, no save took place and this reads the file from the first block
        // again.
        QVERIFY(cache.load());
        QCOMPARE(bool(cache.completeRun()), marked);
        if (marked)
            QCOMPARE(cache.completeRun()->finishedAt, finishedAt);
        // This compares the stamps of the files on disk with the records, so it may be empty
        // although completeRun() has a value.
        const auto whole = cache.unchangedSinceComplete();
        QCOMPARE(bool(whole), unchanged);
        if (unchanged)
            QCOMPARE(whole->finishedAt, finishedAt);
        // A marked cache is format 2, and only a marked one: older patchers
        // read the rest.
        QCOMPARE(readTestFile(DigestCache::fileName).startsWith("corvan2 digest cache 2\n"),
                 marked);
    }

    // The link leads to a cache that would load well. Refusing to read it and refusing to write it
    // are checked separately.
    void neverWrittenOrReadThroughALink()
    {
        QVERIFY(QDir().mkpath("../outside"));
        DigestCache valid;
        valid.insert("a.dat", sampleStamp(), digestA);
        QVERIFY(valid.save()); // a path leading out is refused, so it is moved there
        QVERIFY(QFile::rename(DigestCache::fileName, "../outside/cache"));
        const QByteArray outsideBefore = readTestFile("../outside/cache");
        QVERIFY(QFile::link("../outside/cache", DigestCache::fileName));

        DigestCache cache;
        QVERIFY(!cache.load());
        cache.insert("b.dat", sampleStamp(), digestB);
        // A save by renaming would replace the link and a plain write would change its target. The
        // checks below rule out both, and also a temporary file left by the refused attempt.
        QVERIFY(!cache.save());
        QVERIFY(!cache.errorString().empty());
        QCOMPARE(readTestFile("../outside/cache"), outsideBefore);
        QVERIFY(QFileInfo(DigestCache::fileName).isSymLink());
        QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QString::fromLatin1(DigestCache::fileName)});
    }
};

PATCHER_TEST_CLASS(tst_digestcache)
#include "tst_digestcache.moc"
