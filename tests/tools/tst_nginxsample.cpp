#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "tests/support/nginxserver.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testregistry.h"
#include "tests/tools/patchkittestsupport.h"
#include "transfer/downloadfile.h"
#include "transfer/downloadmanager.h"
#include "verify/digestcache.h"
#include "verify/firstthread.h"

namespace {

// The served game: the names cover the punctuation that make lets through,
// so that a name it accepts and the patcher then cannot fetch shows up here.
const QList<QPair<QByteArray, QByteArray>> servedFiles = {
    {"Corvan2.exe", "game client"},
    {"config.exe", "configuration tool"},
    {"README", "no extension"},
    {"empty.dat", ""},
    {"a.tar.gz", "several dots"},
    {".hidden", "a dot first"},
    {"100%.txt", "a percent sign that is no escape"},
    {"%41.dat", "a percent sign and hex digits"},
    {"A.dat", "what %41.dat would decode to"},
    {"Corvan2 - Autopatcher.exe", "blanks, listed as %20"},
    {"my maps/x(1).dat", "a blank in a folder"},
    {"a#1.dat", "a hash sign"},
    {"p!$&'()+,;=@[]^_`{}~-x.dat", "punctuation"},
    {"data/maps/town01.dat", "town"},
    {"release1.2/readme", "a dot in a folder name"},
    {"data/big.pak", QByteArray(3 * 1024 * 1024 + 5, 'p')},
};

struct Fetched
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QByteArray cacheControl;
    QString error;
};

Fetched fetch(QNetworkAccessManager &network, const QString &url)
{
    Fetched result;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(30000)) {
        result.error = QStringLiteral("no answer for ") + url;
    } else {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.contentType = reply->rawHeader("Content-Type");
        result.cacheControl = reply->rawHeader("Cache-Control");
        if (result.status == 0)
            result.error = reply->errorString();
    }
    reply->deleteLater();
    return result;
}

// Changes the value of the one directive that the operator guide tells the
// operator to change; fails when the sample no longer has exactly one.
bool setDirective(QString &config, const QString &directive, const QString &value, QString *error)
{
    const QRegularExpression line(QStringLiteral("(?m)^(\\s*%1\\s+)[^;#\\n]*;").arg(directive));
    int count = 0;
    for (auto it = line.globalMatch(config); it.hasNext(); it.next())
        ++count;
    if (count != 1) {
        *error = QStringLiteral("the sample has %1 '%2' lines, not 1").arg(count).arg(directive);
        return false;
    }
    config.replace(line, QStringLiteral("\\1") + value + QLatin1Char(';'));
    return true;
}

QStringList filesBelow(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

} // namespace

class tst_nginxsample : public QObject
{
    Q_OBJECT

private slots:
    void servesTheMadeTreeToThePatcher_data();
    void servesTheMadeTreeToThePatcher();

private:
    bool startNginx(const QString &prefix, const QString &siteConfig, QProcess &nginx,
                    quint16 *port, QString *error);
};

bool tst_nginxsample::startNginx(const QString &prefix, const QString &sample, QProcess &nginx,
                                 quint16 *port, QString *error)
{
    // A port that was free a moment ago may be taken before nginx binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = freeLoopbackPort();
        QString site = sample;
        const bool tls = site.contains(QLatin1String("ssl_certificate"));
        if (!setDirective(site, QStringLiteral("listen"),
                          QStringLiteral("127.0.0.1:%1%2").arg(*port).arg(tls ? " ssl" : ""),
                          error))
            return false;
        QFile siteFile(prefix + QStringLiteral("/site.conf"));
        if (!siteFile.open(QIODevice::WriteOnly) || siteFile.write(site.toUtf8()) < 0) {
            *error = QStringLiteral("cannot write site.conf");
            return false;
        }
        siteFile.close();

        // The parts of Debian's stock nginx.conf that the sample has to hold
        // its own against (types from mime.types, gzip on), and a private
        // prefix for everything nginx writes.
        QString main = QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                      "pid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
                                      "events { worker_connections 64; }\nhttp {\n")
                           .arg(prefix);
        if (QFile::exists(QStringLiteral("/etc/nginx/mime.types")))
            main += QStringLiteral("  include /etc/nginx/mime.types;\n");
        main += QStringLiteral("  default_type application/octet-stream;\n  gzip on;\n"
                               "  gzip_types text/plain application/octet-stream;\n"
                               "  access_log off;\n");
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            main += QStringLiteral("  %1_temp_path %2/%1;\n").arg(QLatin1String(kind), prefix);
        main += QStringLiteral("  include %1/site.conf;\n}\n").arg(prefix);
        QFile mainFile(prefix + QStringLiteral("/nginx.conf"));
        if (!mainFile.open(QIODevice::WriteOnly) || mainFile.write(main.toUtf8()) < 0) {
            *error = QStringLiteral("cannot write nginx.conf");
            return false;
        }
        mainFile.close();

        nginx.setProgram(QStringLiteral("/usr/sbin/nginx"));
        nginx.setArguments({QStringLiteral("-p"), prefix + QLatin1Char('/'), QStringLiteral("-c"),
                            prefix + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                            prefix + QStringLiteral("/error.log")});
        nginx.setProcessChannelMode(QProcess::MergedChannels);
        nginx.start();
        if (!nginx.waitForStarted(5000)) {
            *error = QStringLiteral("nginx did not start: ") + nginx.errorString();
            return false;
        }
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && nginx.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, *port);
            if (probe.waitForConnected(200))
                return true;
            QThread::msleep(20);
        }
        nginx.waitForFinished(5000);
        *error = QString::fromLocal8Bit(nginx.readAll() + readWholeFile(prefix + "/error.log"));
        if (!error->contains(QLatin1String("Address already in use")))
            return false;
    }
    return false;
}

void tst_nginxsample::servesTheMadeTreeToThePatcher_data()
{
    QTest::addColumn<QString>("sample");
    QTest::newRow("http") << QStringLiteral("nginx-patch-server.conf");
    QTest::newRow("https") << QStringLiteral("nginx-patch-server-https.conf");
}

void tst_nginxsample::servesTheMadeTreeToThePatcher()
{
    QFETCH(QString, sample);
    if (!QFile::exists(QStringLiteral("/usr/sbin/nginx")))
        QFAIL("/usr/sbin/nginx is missing (scripts/setup installs nginx-light)");

    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/work-XXXXXX"));
    const QString served = work.filePath(QStringLiteral("served"));
    for (const auto &file : servedFiles)
        QVERIFY(writeTreeFile(served, file.first, file.second));
    QVERIFY(writeTreeFile(served, "server-notes.txt", "the operator's, excluded"));
    const QString privateKey = work.filePath(QStringLiteral("sign.key"));
    QCOMPARE(runPatchkit(
                 {QStringLiteral("keygen"), privateKey, work.filePath(QStringLiteral("sign.pem"))})
                 .exitCode,
             0);
    const PatchkitRun make =
        runPatchkit({QStringLiteral("make"), QStringLiteral("--sign"), privateKey,
                     QStringLiteral("-x"), QStringLiteral("server-notes.txt"), served});
    QVERIFY2(make.exitCode == 0, make.err.constData());
    QVERIFY(writeTreeFile(served, ".corvan2-patchkit-a1B2c3", "a list being written"));

    // The guide's steps: set listen, root and, for https, the certificate.
    QString config =
        QString::fromUtf8(readWholeFile(QStringLiteral(PROJECT_SOURCE_DIR "/docs/") + sample));
    QString error;
    QVERIFY2(setDirective(config, QStringLiteral("root"), served, &error), qPrintable(error));
    const bool tls = config.contains(QLatin1String("ssl_certificate"));
    const QString prefix = work.filePath(QStringLiteral("nginx"));
    QVERIFY(QDir().mkpath(prefix));
    TestCertificates certificates;
    if (tls) {
        QVERIFY2(TestCertificates::create(prefix, &certificates, &error), qPrintable(error));
        QVERIFY2(setDirective(config, QStringLiteral("ssl_certificate"),
                              certificates.certificateFile, &error),
                 qPrintable(error));
        QVERIFY2(setDirective(config, QStringLiteral("ssl_certificate_key"), certificates.keyFile,
                              &error),
                 qPrintable(error));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslCertificate::fromPath(certificates.caFile));
        QSslConfiguration::setDefaultConfiguration(ssl);
    }

    QProcess nginx;
    quint16 port = 0;
    QVERIFY2(startNginx(prefix, config, nginx, &port, &error), qPrintable(error));
    const QString baseUrl =
        QStringLiteral("%1://127.0.0.1:%2/").arg(tls ? "https" : "http").arg(port);
    const auto stopNginx = qScopeGuard([&nginx] {
        nginx.terminate();
        if (!nginx.waitForFinished(5000))
            nginx.kill();
        nginx.waitForFinished(5000);
    });

    QNetworkAccessManager network;
    for (const char *list : {"patchlist.txt", "folders.txt", "patchlist.sig"}) {
        const Fetched got = fetch(network, baseUrl + QLatin1String(list));
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QCOMPARE(got.status, 200);
        QCOMPARE(got.body, readWholeFile(served + QLatin1Char('/') + QLatin1String(list)));
        QCOMPARE(got.cacheControl, QByteArray("no-cache"));
        QCOMPARE(got.contentType, QByteArray("application/octet-stream"));
    }
    const Fetched archive = fetch(network, baseUrl + QStringLiteral("a.tar.gz"));
    QCOMPARE(archive.status, 200);
    QCOMPARE(archive.body, QByteArray("several dots"));
    QCOMPARE(archive.contentType, QByteArray("application/octet-stream"));
    for (const char *hidden : {"", "data/", "data", ".corvan2-patchkit-a1B2c3"})
        QCOMPARE(fetch(network, baseUrl + QLatin1String(hidden)).status, 404);

    // The patcher itself, from an installation with one outdated file, one
    // up to date and the rest missing.
    const QString install = work.filePath(QStringLiteral("install"));
    QVERIFY(writeTreeFile(install, "a.tar.gz", "an old version"));
    QVERIFY(writeTreeFile(install, "README", "no extension"));
    const QString here = QDir::currentPath();
    QVERIFY(QDir::setCurrent(install));
    const auto back = qScopeGuard([&here] { QDir::setCurrent(here); });

    DownloadFile lists;
    QSignalSpy listsDone(&lists, &DownloadFile::finished);
    lists.append(
        {baseUrl + QStringLiteral("patchlist.txt"), baseUrl + QStringLiteral("folders.txt")});
    QVERIFY(listsDone.wait(30000));

    const auto verify = [&baseUrl]() {
        firstThread worker(baseUrl, nullptr);
        QSignalSpy result(&worker, &firstThread::afterFirstThread);
        worker.start();
        if (!result.wait(60000))
            qWarning("the verification worker did not finish");
        worker.wait();
        return result.isEmpty() ? QStringList{QStringLiteral("<none>")}
                                : result.first().first().toStringList();
    };
    const QStringList needed = verify();
    QCOMPARE(needed.size(), servedFiles.size() - 1); // all but README
    // Sent with the list's escapes, and only what would change the URL
    // escaped besides.
    QVERIFY(needed.contains(baseUrl + QStringLiteral("p!$&'()+,;=@%5B%5D%5E_%60%7B%7D~-x.dat")));
    QVERIFY(needed.contains(baseUrl + QStringLiteral("Corvan2%20-%20Autopatcher.exe")));
    QVERIFY(needed.contains(baseUrl + QStringLiteral("my%20maps/x(1).dat")));
    QVERIFY(needed.contains(baseUrl + QStringLiteral("%2541.dat")));
    QVERIFY(needed.contains(baseUrl + QStringLiteral("a%231.dat")));

    DownloadManager patcher(baseUrl, nullptr);
    QSignalSpy succeeded(&patcher, &DownloadManager::updateTotalProgress);
    QSignalSpy drained(&patcher, &DownloadManager::activateStartButton);
    patcher.append(needed);
    QVERIFY(drained.wait(60000));
    QCOMPARE(succeeded.size(), needed.size());
    QVERIFY2(verify().isEmpty(), "files are still needed after the patch run");

    for (const auto &file : servedFiles)
        QCOMPARE(readWholeFile(QString::fromUtf8(file.first)), file.second);
    QStringList expectedFiles{QStringLiteral("folders.txt"), QStringLiteral("patchlist.txt"),
                              QString::fromLatin1(DigestCache::fileName)};
    for (const auto &file : servedFiles)
        expectedFiles << QString::fromUtf8(file.first);
    expectedFiles.sort();
    QCOMPARE(filesBelow(install), expectedFiles);
}

PATCHER_TEST_CLASS(tst_nginxsample)
#include "tst_nginxsample.moc"
