/*
 * Makes a small set of files with the real make, serves it through nginx or through a scripted
 * server with one chosen misbehaviour, and checks what the probe says of it. findings() calls
 * ServerProbe directly and looks for one finding by check, severity and words, while commandLine()
 * runs the program as a process of its own and reads its output and exit code. The Serving value
 * of each data row picks the server and the bytes or headers it sends. The set has to be complete
 * on disk before serveScripted() runs, because that reads every file once and serves the copies.
 */
#include <QDateTime>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/testregistry.h"
#include "tests/tools/patchkittestsupport.h"
#include "tools/serverprobe.h"

namespace {

using Step = ScriptedHttpServer::Step;
using Severity = ProbeFinding::Severity;

// How the set is served: nginx as the tests run it, or the scripted server
// faithful or in one of the ways real setups misbehave.
enum class Serving {
    // The values served by nginx are named again in the nginx flag of findings(). A new one that
    // is not added there goes to the scripted server instead, and commandLine() starts nginx for
    // this first value alone.
    Nginx,
    NginxSigned,       // make --sign --valid-days 30
    NginxExpiringSoon, // make --sign --valid-days 3
    Scripted,
    NoRanges,
    IfRangeIgnored,
    StaleBytes, // a cache not purged: the big file's old bytes
    CompressedLists,
    EndlessAfter416,
    NoChunkIndex,
    ChangingETag,
    MissingFile,
    RedirectedList,
    HeadRefused,
    MirrorBehind,     // nginx, and a mirror with an older set
    ChangedAfterMake, // nginx, many files, one of them changed since
};

const QByteArray bigPath = "data/terrain.pak";
// 9437184 bytes, which the expected texts in findings_data() spell as "9.0 MiB": a new size here
// means new words there.
const int bigSize = 9 * 1024 * 1024;

// The published set, made by the real make in dir.
bool makeSet(const QString &dir, const QStringList &extra, QString *error)
{
    // The seeds are fixed, so two calls write the same bytes, and the mirror's older set differs
    // only where findings() changes it. The rows that expect "all 3 listed files" count these
    // three. The space in "town 01.map" makes the servers and the probe deal with an escaped path.
    if (!writeTestFile(dir + "/" + bigPath, randomBytes(bigSize, 31)) ||
        !writeTestFile(dir + "/readme.txt", "hello\n") ||
        !writeTestFile(dir + "/maps/town 01.map", randomBytes(70000, 7))) {
        *error = QStringLiteral("cannot write the set");
        return false;
    }
    QStringList arguments{QStringLiteral("make"), QStringLiteral("-q")};
    // Options come before the directory, so that an option's value, such as the key after --sign,
    // stays next to its option.
    arguments << extra << dir;
    const PatchkitRun run = runPatchkit(arguments);
    if (run.exitCode != 0)
        *error = QString::fromUtf8(run.err);
    return run.exitCode == 0;
}

// Returns the path of the public key, or an empty string when keygen fails. The private key lands
// beside it as private.pem, a name that findings() relies on for --sign.
QString keyPair(const QString &dir)
{
    const PatchkitRun run =
        runPatchkit({QStringLiteral("keygen"), dir + "/private.pem", dir + "/public.pem"});
    return run.exitCode == 0 ? dir + "/public.pem" : QString();
}

// Every file of the set on the scripted server, as a static server has it,
// with serving's fault.
void serveScripted(ScriptedHttpServer &server, const QString &root, Serving serving)
{
    const QByteArray lastModified = "Last-Modified: Fri, 18 Dec 2026 05:00:00 GMT";
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray relative = QDir(root).relativeFilePath(path).toUtf8();
        // Slashes are exempt from the escaping so that the target keeps its folders: "maps/town
        // 01.map" becomes "/maps/town%2001.map".
        const QByteArray target = "/" + QUrl::toPercentEncoding(QString::fromUtf8(relative), "/");
        // A copy in memory: the changes made below for a stale cache never reach the set on disk.
        QByteArray bytes = readTestFile(path);
        const bool list = relative == "patchlist.txt" || relative == "folders.txt";
        if (list && serving == Serving::CompressedLists) {
            // Only the header says gzip. The body is the plain list, so it is the header that the
            // expected finding names.
            server.setRoute(target,
                            ScriptedHttpServer::response(200, bytes, {"Content-Encoding: gzip"}));
            continue;
        }
        // Only patchlist.txt is redirected; folders.txt goes on to be served as usual.
        if (relative == "patchlist.txt" && serving == Serving::RedirectedList) {
            server.setRoute(target, ScriptedHttpServer::response(
                                        301, "moved\n", {"Location: https://cdn.example/"}));
            continue;
        }
        // A skipped file gets no route at all. The row for the missing readme.txt shows what the
        // probe then sees: a 404.
        if (relative.startsWith("corvan2-chunks/") && serving == Serving::NoChunkIndex)
            continue;
        if (relative == "readme.txt" && serving == Serving::MissingFile)
            continue;
        // One byte in every 4096 is altered from a third of the way in: from offset 3145728 to the
        // end that makes 1536 bytes. An XOR with a value other than zero changes each of them. The
        // size stays the same, and so does the ETag built from it below, so that nothing but the
        // content gives the stale copy away.
        if (relative == bigPath && serving == Serving::StaleBytes)
            for (int i = bytes.size() / 3; i < bytes.size(); i += 4096)
                bytes[i] = char(bytes[i] ^ 0x5a);
        // The faults that concern how a request is answered, not which bytes the file has, are
        // left to the server's own modes. Any other value that gets this far is served plainly.
        Step::Serving mode = Step::Plain;
        if (serving == Serving::NoRanges)
            mode = Step::NoRanges;
        else if (serving == Serving::IfRangeIgnored)
            mode = Step::IgnoresIfRange;
        else if (serving == Serving::EndlessAfter416)
            mode = Step::EndlessAfter416;
        else if (serving == Serving::HeadRefused)
            mode = Step::HeadRefused;
        // The tag follows from the length alone: the 6 bytes of readme.txt give "v1-6".
        const QList<QByteArray> headers{"ETag: \"v1-" + QByteArray::number(bytes.size()) + "\"",
                                        lastModified};
        if (serving == Serving::ChangingETag) {
            // The first request for a target sees the v1 tag and the following ones see v2, with
            // the same bytes and the same date. Only a probe that asks twice and compares can
            // notice.
            server.setRouteSequence(target,
                                    {{Step::served(bytes, headers)},
                                     {Step::served(bytes, {"ETag: \"v2\"", lastModified})}});
            continue;
        }
        server.setRoute(target, {Step::served(bytes, headers, mode)});
    }
}

// Returns the first finding that has both the check and the severity, or null if there is none.
// The pointer leads into the caller's vector and holds only as long as that is left unchanged.
const ProbeFinding *findingOf(const std::vector<ProbeFinding> &findings, const QString &check,
                              Severity severity)
{
    for (const ProbeFinding &finding : findings)
        if (finding.check == check && finding.severity == severity)
            return &finding;
    return nullptr;
}

// Shown when an assertion fails, so that the log has the probe's whole report and not just the
// finding that was missed.
QString allLines(const std::vector<ProbeFinding> &findings)
{
    QString text;
    for (const ProbeFinding &finding : findings)
        text += finding.line() + QLatin1Char('\n');
    return text;
}

} // namespace

// Lets the data tables carry both enums in a QVariant. The macro specialises a Qt template, so it
// stands at global scope, after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Serving)
Q_DECLARE_METATYPE(ProbeFinding::Severity)

class tst_probe : public QObject
{
    Q_OBJECT

private slots:
    void findings_data();
    void findings();
    void commandLine_data();
    void commandLine();
};

// One row per finding: how the set is served, the check that must say so,
// how grave it is, words its line must hold, and whether a patcher would
// still get the set right and by its changed bytes.
void tst_probe::findings_data()
{
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<QString>("check");
    QTest::addColumn<Severity>("severity");
    QTest::addColumn<QString>("words");
    // What ServerProbe::passes() must return for the whole report, not for the row's finding
    // alone.
    QTest::addColumn<bool>("passes");

    const Severity ok = Severity::Ok;
    const Severity warning = Severity::Warning;
    const Severity problem = Severity::Problem;
    QTest::newRow("nginx: lists") << Serving::Nginx << "lists" << ok << "patchlist.txt: 200"
                                  << true;
    QTest::newRow("nginx: files") << Serving::Nginx << "files" << ok << "all 3 listed files"
                                  << true;
    QTest::newRow("nginx: digests") << Serving::Nginx << "digests" << ok
                                    << "downloaded whole, each matches patchlist.txt" << true;
    QTest::newRow("nginx: chunk index")
        << Serving::Nginx << "chunk-index" << ok << "matches the file, served uncompressed" << true;
    QTest::newRow("nginx: a range")
        << Serving::Nginx << "ranges" << ok << "and the chunk index's bytes" << true;
    QTest::newRow("nginx: If-Range")
        << Serving::Nginx << "if-range" << ok << "gets the whole file" << true;
    QTest::newRow("nginx: validators")
        << Serving::Nginx << "validators" << ok << "the same across two requests" << true;
    QTest::newRow("nginx: 416") << Serving::Nginx << "range-416" << ok << "416 with a short body"
                                << true;
    // The serial is the one that findings() hands to make, and the 30 days of validity are long
    // enough for a plain ok.
    QTest::newRow("nginx: signature")
        << Serving::NginxSigned << "signature" << ok << "valid, serial 42, expires in" << true;
    // Three days left bring a warning, yet the set still passes: a warning alone does not fail a
    // server.
    QTest::newRow("nginx: signature expiring")
        << Serving::NginxExpiringSoon << "signature" << warning
        << "sign the lists again before players refuse them" << true;
    QTest::newRow("scripted, faithful")
        << Serving::Scripted << "ranges" << ok << "206 with the right Content-Range" << true;
    QTest::newRow("HEAD refused: the first byte instead")
        << Serving::HeadRefused << "files" << ok << "all 3 listed files" << true;
    QTest::newRow("no ranges") << Serving::NoRanges << "ranges" << problem
                               << "players download data/terrain.pak whole (9.0 MiB) instead of "
                                  "its changed bytes: the server ignores ranges"
                               << false;
    QTest::newRow("If-Range ignored")
        << Serving::IfRangeIgnored << "if-range" << problem
        << "is downloaded whole once more (9.0 MiB): the server ignores If-Range" << false;
    // This row and the next look at the same stale bytes through two checks: a range held against
    // the chunk index, and the whole file held against the digest in patchlist.txt.
    QTest::newRow("stale bytes: the range")
        << Serving::StaleBytes << "ranges" << problem
        << "the server's bytes do not match the chunk index (a cache not purged" << false;
    QTest::newRow("stale bytes: the digest")
        << Serving::StaleBytes << "digests" << problem
        << "players fail data/terrain.pak after downloading it (9.0 MiB)" << false;
    QTest::newRow("compressed lists") << Serving::CompressedLists << "lists" << problem
                                      << "players cannot patch at all: patchlist.txt: The server "
                                         "sent patchlist.txt compressed (gzip)"
                                      << false;
    QTest::newRow("416 with an endless body")
        << Serving::EndlessAfter416 << "range-416" << problem
        << "a 416 for data/terrain.pak comes with a body of more than 64.0 KiB" << false;
    QTest::newRow("no chunk index") << Serving::NoChunkIndex << "chunk-index" << problem
                                    << "whole (9.0 MiB) instead of its changed bytes: no chunk "
                                       "index on the server"
                                    << false;
    QTest::newRow("validators change") << Serving::ChangingETag << "validators" << problem
                                       << "start over instead of resuming" << false;
    QTest::newRow("a listed file missing")
        << Serving::MissingFile << "files" << problem
        << "players fail readme.txt (the server answers 404)" << false;
    QTest::newRow("a redirected list")
        << Serving::RedirectedList << "lists" << problem
        << "the server redirects it (301 to https://cdn.example/)" << false;
    // The 11 bytes are the length of "a new note\n", which findings() writes over the 7 bytes that
    // make had listed.
    QTest::newRow("a file changed after make: the newest, sampled")
        << Serving::ChangedAfterMake << "digests" << problem
        << "players fail notes/17.txt after downloading it (11 bytes): the server's bytes do not "
           "match patchlist.txt"
        << false;
    QTest::newRow("a mirror behind")
        << Serving::MirrorBehind << "mirror-lists" << problem << "patchlist.txt differs" << false;
}

void tst_probe::findings()
{
    QFETCH(Serving, serving);
    QFETCH(QString, check);
    QFETCH(Severity, severity);
    QFETCH(QString, words);
    QFETCH(bool, passes);

    // The keys and the older set lie beside root, not in it, so that make does not list them and
    // no server hands them out.
    QTemporaryDir dir(QDir::currentPath() + "/probe-XXXXXX");
    QVERIFY(dir.isValid());
    const QString root = dir.path() + "/root";
    QStringList makeOptions;
    ServerProbe::Options options;
    if (serving == Serving::NginxSigned || serving == Serving::NginxExpiringSoon) {
        const QString key = keyPair(dir.path());
        QVERIFY(!key.isEmpty());
        options.publicKeyPem = readTestFile(key).toStdString();
        makeOptions << "--sign" << dir.path() + "/private.pem"
                    << "--serial"
                    << "42"
                    << "--valid-days" << (serving == Serving::NginxSigned ? "30" : "3");
    }
    QString error;
    // The notes have to exist before makeSet() runs, or patchlist.txt would not list them. With
    // the three files of every set that makes 43.
    if (serving == Serving::ChangedAfterMake) {
        // More files than the sample takes, so that only the newest is sure
        // to be among them.
        for (int i = 0; i < 40; ++i)
            QVERIFY(writeTestFile(root + QStringLiteral("/notes/%1.txt").arg(i), "a note\n"));
    }
    QVERIFY2(makeSet(root, makeOptions, &error), qPrintable(error));
    if (serving == Serving::ChangedAfterMake) {
        // Written after make, so patchlist.txt still has the digest of the old text while nginx
        // serves the new one.
        QFile changed(root + "/notes/17.txt");
        QVERIFY(changed.open(QIODevice::WriteOnly));
        // Flushed before the time is set: bytes still in the buffer would be written on close and
        // set the modification time back to now.
        QVERIFY(changed.write("a new note\n") > 0 && changed.flush());
        // An hour ahead puts this file later than everything else just written, however coarse the
        // file system's clock is.
        QVERIFY(changed.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600),
                                    QFileDevice::FileModificationTime));
        changed.close();
    }

    const bool nginx = serving == Serving::Nginx || serving == Serving::NginxSigned ||
                       serving == Serving::NginxExpiringSoon || serving == Serving::MirrorBehind ||
                       serving == Serving::ChangedAfterMake;
    NginxServer::Options nginxOptions;
    nginxOptions.documentRoot = root;
    NginxServer nginxServer(nginxOptions);
    ScriptedHttpServer scripted;
    // Listens for every row, since the mirror row needs this server alongside nginx. nginx is
    // started only where it is the server under test.
    QVERIFY(scripted.listen());
    if (nginx) {
        QVERIFY2(nginxServer.start(), qPrintable(nginxServer.errorString()));
        options.url = nginxServer.baseUrl();
    } else {
        serveScripted(scripted, root, serving);
        options.url = scripted.baseUrl();
    }
    if (serving == Serving::MirrorBehind) {
        // The mirror still has the set before this one.
        const QString older = dir.path() + "/older";
        // The same seeds give the same files as in root. Only readme.txt is then changed, and make
        // runs again so that the older set's list agrees with its own files. What is left to find
        // is the difference between the two servers' lists.
        QVERIFY2(makeSet(older, {}, &error), qPrintable(error));
        QVERIFY(writeTestFile(older + "/readme.txt", "hello, older\n"));
        QVERIFY(runPatchkit({"make", "-q", older}).exitCode == 0);
        serveScripted(scripted, older, Serving::Scripted);
        options.mirrors << scripted.baseUrl();
    }

    ServerProbe probe(options);
    const std::vector<ProbeFinding> findings = probe.run();
    const ProbeFinding *finding = findingOf(findings, check, severity);
    // The three checks go from narrow to wide: the finding exists, its text holds the row's words,
    // and the report as a whole gives the expected verdict.
    QVERIFY2(finding, qPrintable(allLines(findings)));
    QVERIFY2(finding->text.contains(words), qPrintable(finding->line()));
    QVERIFY2(ServerProbe::passes(findings) == passes, qPrintable(allLines(findings)));
    // The lookup above would be content with an ok that stands beside a problem from the same
    // check, so these rows also demand that there is no such problem.
    if (passes && severity == Severity::Ok)
        QVERIFY2(!findingOf(findings, check, Severity::Problem), qPrintable(allLines(findings)));
}

void tst_probe::commandLine_data()
{
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("nginx") << Serving::Nginx << QStringList{"--full"} << 0
                           << "verdict: players get the whole set right and by its changed bytes";
    QTest::newRow("no ranges") << Serving::NoRanges << QStringList() << 1
                               << "verdict: 1 problem(s), 1 warning(s)";
    QTest::newRow("416 with an endless body")
        << Serving::EndlessAfter416 << QStringList() << 1 << "verdict: 1 problem(s), 0 warning(s)";
    // The verdict is left empty because commandLine() returns before comparing it when the exit
    // code is 2.
    QTest::newRow("an unknown option") << Serving::Nginx << QStringList{"--fast"} << 2 << "";
    // The path is relative to the directory the process runs in, so it names a file that exists
    // but holds "hello", not a key.
    QTest::newRow("a key that is none")
        << Serving::Nginx << QStringList{"--key", "root/readme.txt"} << 2 << "";
}

// The command as an operator runs it: one line per finding, the verdict
// last, the exit code.
void tst_probe::commandLine()
{
    QFETCH(Serving, serving);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, verdict);

    QTemporaryDir dir(QDir::currentPath() + "/probe-XXXXXX");
    QVERIFY(dir.isValid());
    const QString root = dir.path() + "/root";
    QString error;
    QVERIFY2(makeSet(root, {}, &error), qPrintable(error));
    NginxServer::Options nginxOptions;
    nginxOptions.documentRoot = root;
    NginxServer nginxServer(nginxOptions);
    ScriptedHttpServer scripted;
    QVERIFY(scripted.listen());
    QString url = scripted.baseUrl();
    if (serving == Serving::Nginx) {
        QVERIFY2(nginxServer.start(), qPrintable(nginxServer.errorString()));
        url = nginxServer.baseUrl();
    } else {
        serveScripted(scripted, root, serving);
    }

    // The scripted server answers from this thread: wait without blocking it.
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(PATCHKIT_PROGRAM), QStringList{"probe", url} + options);
    QVERIFY(process.waitForStarted(10000));
    // qWaitFor() keeps handling events while it waits, so the scripted server can answer the child
    // process. A blocking waitForFinished() would leave both waiting for each other until the
    // timeout.
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    // Checked first, because the exit code means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(out + err));
    if (exitCode == 2) {
        QVERIFY2(err.contains("Usage: corvan2-patchkit probe URL"), qPrintable(err));
        return;
    }
    // Trimming removes the newline at the end. Without that the last element would be an empty
    // string and not the verdict.
    const QStringList lines = out.trimmed().split(QLatin1Char('\n'));
    QVERIFY2(lines.last().startsWith(verdict), qPrintable(out));
    // Every line before the verdict must begin with a severity word and a space, so stray output
    // fails the test too.
    for (const QString &line : lines.mid(0, lines.size() - 1))
        QVERIFY2(line.startsWith("ok ") || line.startsWith("warning ") ||
                     line.startsWith("problem "),
                 qPrintable(line));
}

PATCHER_TEST_CLASS(tst_probe)
#include "tst_probe.moc"
