/*
 * Checks the download size that patchkit's cost predicts between two releases against what the
 * patcher classes really request from a local nginx. Both releases are built in memory, written
 * out and given their lists by make; cost then reports on the two folders, and a copy of the old
 * release is updated over HTTP. The access log is compared with the JSON report in total and file
 * by file. A second, table-driven test covers the command line of cost: its arguments, messages
 * and exit codes.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/nginxserver.h"
#include "tests/support/testregistry.h"
#include "tests/tools/patchkittestsupport.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/firstthread.h"

namespace {

constexpr int mebibyte = 1024 * 1024;

// Bytes that no chunk repeats, the same for a seed on every run.
QByteArray noise(quint64 seed, int size)
{
    // Left uninitialized because the loop writes each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // An xorshift generator stays at zero forever once its state is zero; the added 1 keeps seed 0
    // from starting there.
    quint64 state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// A whole release held in memory, path to content, so that the same data can be written to several
// folders and later compared with the patched result.
struct Release
{
    QMap<QByteArray, QByteArray> files;

    bool writeTo(const QString &root) const
    {
        // Stops at the first file that can't be written, leaving the earlier ones in place; the
        // callers treat false as a failed test.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (!writeTreeFile(root, it.key(), it.value()))
                return false;
        return true;
    }
};

// One request as nginx logged it.
struct LoggedRequest
{
    int status = 0;
    qint64 bytes = 0;
    QString uri;
};

QVector<LoggedRequest> readAccessLog(const QString &path)
{
    QVector<LoggedRequest> requests;
    // The text after the final newline is an empty piece with one field, so the test for four
    // fields drops it. The fixture's own probe is dropped too, as the patcher did not send it. The
    // third field is not used.
    for (const QByteArray &line : readWholeFile(path).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4 || fields[3] == "/.nginx-fixture-probe")
            continue;
        requests.append({fields[0].toInt(), fields[1].toLongLong(), QString::fromUtf8(fields[3])});
    }
    return requests;
}

} // namespace

class tst_patchkitcost : public QObject
{
    Q_OBJECT

private slots:
    void costEqualsWhatThePatcherFetches();
    void commandLine_data();
    void commandLine();
};

// Two releases made by make, the cost of going from one to the other, and the
// real patcher code taking an installation of the first to the second against
// nginx: what nginx logged must be what cost said.
void tst_patchkitcost::costEqualsWhatThePatcherFetches()
{
    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/work-XXXXXX"));
    const QString oldDir = work.filePath(QStringLiteral("old"));
    const QString newDir = work.filePath(QStringLiteral("new"));

    Release before;
    // make runs with its default limit of 8 MiB here, so the four .pak files are big enough for an
    // index, grown.pak just so.
    before.files["data/terrain.pak"] = noise(1, 16 * mebibyte);
    before.files["data/rewritten.pak"] = noise(2, 10 * mebibyte);
    before.files["data/shrinking.pak"] = noise(3, 9 * mebibyte);
    before.files["data/grown.pak"] = noise(4, 8 * mebibyte);
    before.files["small.txt"] = "version 1";
    before.files["readme.txt"] = "unchanged";
    before.files["gone.dat"] = "no longer listed";
    // The map and the byte arrays share their data until written to, so editing the copy in place
    // leaves the old release as it was.
    Release after = before;
    after.files.remove("gone.dat");
    QByteArray &terrain = after.files["data/terrain.pak"];
    // Edits far apart, two close together (their ranges may merge), bytes
    // inserted (the cuts after them move along) and one near the end.
    terrain.replace(1 * mebibyte, 100, noise(11, 100));
    // The replacements keep the length, so bytes after them stay where they are. Only the
    // insertion shifts data: the file becomes 16 MiB + 3000 bytes long, which puts the last edit
    // 8000 bytes before its end.
    terrain.replace(6 * mebibyte, 4000, noise(12, 4000));
    terrain.replace(6 * mebibyte + 90 * 1024, 10, noise(13, 10));
    terrain.insert(11 * mebibyte, noise(14, 3000));
    terrain.replace(16 * mebibyte - 5000, 20, noise(15, 20));
    // A different seed shares nothing useful with the old content, so fetching ranges would save
    // nothing.
    after.files["data/rewritten.pak"] = noise(21, 10 * mebibyte);
    // Under the index threshold now: the patcher asks for an index (the
    // installed file is big) and meets a 404.
    after.files["data/shrinking.pak"] = before.files["data/shrinking.pak"].left(5 * mebibyte);
    // Grown past what the patcher believes of an index (twice the installed
    // file and 64 MiB): the index comes, is refused, and the file comes whole.
    after.files["data/grown.pak"] = before.files["data/grown.pak"] + noise(41, 73 * mebibyte);
    after.files["small.txt"] = "version 2";
    after.files["new.dat"] = noise(31, 2 * mebibyte);
    QVERIFY(before.writeTo(oldDir));
    QVERIFY(after.writeTo(newDir));
    // Both folders need their lists before cost can compare them. The installation made later gets
    // no such run, as a player has only the files.
    for (const QString &dir : {oldDir, newDir}) {
        const PatchkitRun make = runPatchkit({QStringLiteral("make"), QStringLiteral("-q"), dir});
        QVERIFY2(make.exitCode == 0, make.err.constData());
    }

    const PatchkitRun text = runPatchkit({QStringLiteral("cost"), oldDir, newDir});
    QVERIFY2(text.exitCode == 0, text.err.constData());
    qInfo("%s", text.out.constData());
    const PatchkitRun json =
        runPatchkit({QStringLiteral("cost"), QStringLiteral("--json"), oldDir, newDir});
    QVERIFY2(json.exitCode == 0, json.err.constData());
    QJsonParseError parseError;
    const QJsonObject cost = QJsonDocument::fromJson(json.out, &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));

    // Keyed by path, so the keys come out sorted and the expected list below has to be in
    // alphabetical order. The unchanged readme.txt and the dropped gone.dat must not appear in it.
    QMap<QString, QJsonObject> files;
    for (const QJsonValue &file : cost.value(QStringLiteral("files")).toArray())
        files.insert(file.toObject().value(QStringLiteral("path")).toString(), file.toObject());
    QCOMPARE(files.keys(),
             (QStringList{QStringLiteral("data/grown.pak"), QStringLiteral("data/rewritten.pak"),
                          QStringLiteral("data/shrinking.pak"), QStringLiteral("data/terrain.pak"),
                          QStringLiteral("new.dat"), QStringLiteral("small.txt")}));
    // Joins the method and the reason with a space. Without a reason the space stays at the end,
    // so "changed-bytes " also checks that no reason was given.
    const auto how = [&files](const char *path) {
        const QJsonObject file = files.value(QLatin1String(path));
        return file.value(QStringLiteral("how")).toString() + QLatin1Char(' ') +
               file.value(QStringLiteral("whyWhole")).toString();
    };
    QCOMPARE(how("data/terrain.pak"), QStringLiteral("changed-bytes "));
    QCOMPARE(how("data/rewritten.pak"), QStringLiteral("whole more than half of the file changed"));
    QCOMPARE(how("data/shrinking.pak"), QStringLiteral("whole no chunk index"));
    // The installed file has 8 MiB, so the limit is 2 * 8 + 64 = 80 MiB, and the new file has 8 +
    // 73 = 81 MiB, just over it.
    QCOMPARE(how("data/grown.pak"),
             QStringLiteral("whole the new file is more than twice the installed one and 64 MiB"));
    QCOMPARE(how("small.txt"), QStringLiteral("whole "));
    QCOMPARE(how("new.dat"), QStringLiteral("new "));
    QCOMPARE(cost.value(QStringLiteral("removed")).toArray(),
             (QJsonArray{QStringLiteral("gone.dat")}));
    // The one unchanged file is readme.txt.
    QCOMPARE(cost.value(QStringLiteral("unchanged")).toInt(), 1);
    const QJsonObject terrainCost = files.value(QStringLiteral("data/terrain.pak"));
    // The edits lie near 1, 6, 11 and 16 MiB. The two at 6 MiB may share a range, so four is the
    // least to expect, and the bytes must stay far below the 16 MiB of the whole file.
    QVERIFY(terrainCost.value(QStringLiteral("ranges")).toInt() >= 4);
    QVERIFY(terrainCost.value(QStringLiteral("bytes")).toDouble() < 2 * mebibyte);

    // The player's installation: the old release's files, nothing else.
    const QString install = work.filePath(QStringLiteral("install"));
    QVERIFY(before.writeTo(install));
    NginxServer::Options options;
    options.documentRoot = newDir;
    options.accessLog = work.filePath(QStringLiteral("access.log"));
    NginxServer server(options);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QString baseUrl = server.baseUrl();
    // Remembered before the switch, so the guard can go back even when a failed check leaves the
    // function early. The guard is destroyed before the temporary folder, which is therefore not
    // the current one when it is removed.
    const QString here = QDir::currentPath();
    // The patcher classes below are given a URL but no folder: they work on the current directory,
    // so it has to be the installation.
    QVERIFY(QDir::setCurrent(install));
    const auto back = qScopeGuard([&here] { QDir::setCurrent(here); });

    DownloadFile lists;
    // Each spy is set up before the work it watches is started, so the signal can't be missed.
    QSignalSpy listsDone(&lists, &DownloadFile::finished);
    // The lists come first, as in a real update, and their two requests are part of the total that
    // cost reports. The names are added straight to the base URL, which must therefore end in a
    // slash.
    lists.append(
        {baseUrl + QStringLiteral("patchlist.txt"), baseUrl + QStringLiteral("folders.txt")});
    QVERIFY(listsDone.wait(30000));
    firstThread worker(baseUrl, nullptr);
    QSignalSpy needed(&worker, &firstThread::afterFirstThread);
    worker.start();
    QVERIFY(needed.wait(60000));
    // The signal may arrive while the thread is still finishing, so it is joined before its result
    // is used.
    worker.wait();
    DownloadManager patcher(baseUrl, nullptr);
    QSignalSpy drained(&patcher, &DownloadManager::activateStartButton);
    // The first argument of the first signal is the list of files to fetch; it links the
    // comparison step to the download step.
    patcher.append(needed.first().first().toStringList());
    QVERIFY(drained.wait(120000));
    // The paths are relative and so are read from the installation. Files that needed no download
    // are compared as well, which would reveal damage to them.
    for (auto it = after.files.cbegin(); it != after.files.cend(); ++it)
        QVERIFY2(readWholeFile(QString::fromUtf8(it.key())) == it.value(), it.key().constData());

    const QVector<LoggedRequest> logged = readAccessLog(options.accessLog);
    qint64 loggedBytes = 0;
    QMap<QString, int> requestsOf;
    for (const LoggedRequest &request : logged) {
        // The sum covers lists, indexes, ranges and whole files alike, since cost counts them
        // together.
        loggedBytes += request.bytes;
        ++requestsOf[request.uri];
    }
    const QJsonObject total = cost.value(QStringLiteral("total")).toObject();
    const qint64 costBytes = qint64(total.value(QStringLiteral("bytes")).toDouble());
    qInfo("nginx logged %lld requests, %lld bytes; cost said %d requests, %lld bytes",
          qlonglong(logged.size()), qlonglong(loggedBytes),
          total.value(QStringLiteral("requests")).toInt(), qlonglong(costBytes));
    // The number of requests must match exactly, whereas the bytes may differ by one percent: for
    // a cost of 100,000,000 bytes, up to 1,000,000 either way.
    QCOMPARE(logged.size(), total.value(QStringLiteral("requests")).toInt());
    QVERIFY2(
        qAbs(loggedBytes - costBytes) * 100 <= costBytes,
        qPrintable(
            QStringLiteral("nginx sent %1 bytes, cost said %2").arg(loggedBytes).arg(costBytes)));
    // File by file: the ranges asked for the file itself, and one index each
    // where cost says the patcher asks for one.
    int indexes = 0;
    for (const QJsonObject &file : files) {
        // Each range is a request of its own, so a file patched by ranges must show up in the log
        // that many times, and a file fetched whole or new exactly once.
        const int ranges = file.value(QStringLiteral("ranges")).toInt();
        const bool delta = file.value(QStringLiteral("how")).toString() == "changed-bytes";
        QCOMPARE(requestsOf.value(QLatin1Char('/') + file.value(QStringLiteral("path")).toString()),
                 delta ? ranges : 1);
        indexes += file.value(QStringLiteral("indexAsked")).toBool() ? 1 : 0;
    }
    // Counts by folder, because an index's address holds a digest and not the name of its file.
    // The request for shrinking.pak's index counts too, although it is answered with 404.
    int indexRequests = 0;
    for (auto it = requestsOf.cbegin(); it != requestsOf.cend(); ++it)
        if (it.key().startsWith(QLatin1String("/corvan2-chunks/")))
            indexRequests += it.value();
    QCOMPARE(indexRequests, indexes);
}

void tst_patchkitcost::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments"); // "DIR" stands for a directory make wrote
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // on stderr, or on stdout for exit code 0

    QTest::newRow("in the help") << QStringList{QStringLiteral("--help")} << 0
                                 << QStringLiteral("cost [--json] OLD_DIR NEW_DIR");
    // Even with nothing to fetch, the two lists are requested, hence 2 requests; the one unchanged
    // file is the a.dat that the test writes.
    QTest::newRow("same folder twice")
        << QStringList{QStringLiteral("cost"), QStringLiteral("DIR"), QStringLiteral("DIR")} << 0
        << QStringLiteral("in 2 requests; 0 files to fetch, 1 unchanged, 0 no longer listed");
    QTest::newRow("one folder") << QStringList{QStringLiteral("cost"), QStringLiteral("DIR")} << 2
                                << QStringLiteral("'cost' needs two directories");
    QTest::newRow("three folders") << QStringList{QStringLiteral("cost"), QStringLiteral("DIR"),
                                                  QStringLiteral("DIR"), QStringLiteral("DIR")}
                                   << 2 << QStringLiteral("'cost' needs two directories");
    // cost refuses options that belong to make instead of ignoring them.
    QTest::newRow("an option of make")
        << QStringList{QStringLiteral("cost"), QStringLiteral("-x"), QStringLiteral("*.log"),
                       QStringLiteral("DIR"), QStringLiteral("DIR")}
        << 2 << QStringLiteral("'cost' takes its two directories and --json only");
    QTest::newRow("json for make")
        << QStringList{QStringLiteral("make"), QStringLiteral("--json"), QStringLiteral("DIR")} << 2
        << QStringLiteral("--json belongs to 'cost'");
    // Exit code 3 sets a folder without lists apart from the wrong command lines above, which give
    // 2.
    QTest::newRow("no lists") << QStringList{QStringLiteral("cost"), QStringLiteral("DIR"),
                                             QStringLiteral("EMPTY")}
                              << 3 << QStringLiteral("patchlist.txt");
}

void tst_patchkitcost::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/work-XXXXXX"));
    const QString dir = work.filePath(QStringLiteral("game"));
    QVERIFY(writeTreeFile(dir, "a.dat", "a"));
    QVERIFY(runPatchkit({QStringLiteral("make"), QStringLiteral("-q"), dir}).exitCode == 0);
    // The folder must exist, so that the failure comes from the absent patchlist.txt and not from
    // an absent folder.
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("empty"))));
    // The anchors limit the replacement to arguments that are exactly the placeholder, so a path
    // already filled in can't be altered by the second pass.
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^DIR$")), dir);
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^EMPTY$")),
                               work.filePath(QStringLiteral("empty")));

    const PatchkitRun run = runPatchkit(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Results go to stdout and complaints to stderr, so the expected exit code decides which
    // stream must hold the message.
    const QByteArray shown = exitCode == 0 ? run.out : run.err;
    QVERIFY2(shown.contains(message.toUtf8()), shown.constData());
}

PATCHER_TEST_CLASS(tst_patchkitcost)
#include "tst_patchkitcost.moc"
