/*
 * Runs a private nginx for a test and makes sure that it is this nginx that answers. The
 * constructor prepares the directories under the temporary prefix; start() then picks a port and
 * hands it to startOnPort(), which writes the configuration, launches the process and polls
 * answersOn() until the random token comes back. The token ties both ends together: configText()
 * puts it into a probe location and answersOn() looks for it in the reply. Failures leave their
 * reason in one shared error string, and stop() also serves the destructor and a start that timed
 * out.
 */
#include "tests/support/nginxserver.h"
#include "tests/support/testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

const char nginxProgram[] = "/usr/sbin/nginx";

} // namespace

quint16 freeLoopbackPort()
{
    // Listening on port 0 lets the system choose the number. The probe closes on return, which
    // frees the port for nginx but for other processes too; 0 is returned if listening failed.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

NginxServer::NginxServer()
    : NginxServer(Options())
{}

NginxServer::NginxServer(const Options &options)
    : options(options)
    // QTemporaryDir's default name carries the application's name, which may
    // hold blanks (the patcher's does); nginx.conf takes paths unquoted.
    , prefix(QDir::tempPath() + QStringLiteral("/patcher-nginx-XXXXXX"))
    , probeToken(QByteArray::number(QRandomGenerator::global()->generate64(), 16))
{
    // start() checks the prefix again and returns without touching the error, so this reason is
    // still there for the caller.
    if (!prefix.isValid()) {
        error = QStringLiteral("cannot create a temporary prefix: %1").arg(prefix.errorString());
        return;
    }
    // nginx resolves a relative root against its -p prefix, not against the test's working
    // directory, so the path is made absolute here.
    docRoot = options.documentRoot.isEmpty() ? prefix.filePath(QStringLiteral("html"))
                                             : QDir(options.documentRoot).absolutePath();
    QDir().mkpath(docRoot);
    // nginx creates the last level of its temp paths, such as temp/proxy, but not the parent. The
    // logs directory must also exist before the launch, since the process output is redirected
    // into it.
    QDir().mkpath(prefix.filePath(QStringLiteral("temp")));
    QDir().mkpath(prefix.filePath(QStringLiteral("logs")));
}

NginxServer::~NginxServer()
{
    // Runs before the members are destroyed, so the process is stopped before QTemporaryDir
    // removes the files it uses.
    stop();
}

QString NginxServer::baseUrl() const
{
    // The certificate path alone decides between http and https. configText() and answersOn() make
    // the same test, and all three must agree, or the probe would speak a different protocol than
    // the server.
    const bool tls = !options.certificateFile.isEmpty();
    return QStringLiteral("%1://127.0.0.1:%2/")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(listenPort);
}

QString NginxServer::pathOf(const QString &relativePath) const
{
    return docRoot + QLatin1Char('/') + relativePath;
}

bool NginxServer::writeFile(const QString &relativePath, const QByteArray &content) const
{
    return writeTestFile(pathOf(relativePath), content);
}

bool NginxServer::writeSparseFile(const QString &relativePath, qint64 size) const
{
    const QString path = pathOf(relativePath);
    // QFile::open() creates the file but not its folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Opening drops any earlier content; resize() then extends the file without writing data, so
    // where the file system supports holes a huge file takes hardly any disk space.
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

QString NginxServer::configText(quint16 port) const
{
    const QString p = prefix.path();
    const bool tls = !options.certificateFile.isEmpty();
    QString text;
    // One foreground process: no user switch (the prefix may be private to
    // us) and nothing left behind if the test dies.
    text += QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\n");
    text += QStringLiteral("pid %1/nginx.pid;\n").arg(p);
    text += QStringLiteral("error_log %1/logs/error.log warn;\n").arg(p);
    text += QStringLiteral("events { worker_connections 256; }\n");
    text += QStringLiteral("http {\n");
    if (options.accessLog.isEmpty()) {
        text += QStringLiteral("  access_log off;\n");
    } else {
        text += QStringLiteral("  log_format requests '$status $body_bytes_sent $request_method "
                               "$request_uri';\n");
        text += QStringLiteral("  access_log %1 requests;\n").arg(options.accessLog);
    }
    // The built-in temp paths may not be writable for this user, so each is moved under the
    // prefix: "proxy" becomes "proxy_temp_path PREFIX/temp/proxy;".
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        text += QStringLiteral("  %1_temp_path %2/temp/%1;\n").arg(QLatin1String(kind), p);
    text += QStringLiteral("  default_type application/octet-stream;\n");
    // An empty map leaves no extension with a type of its own, so files get the default type
    // above.
    text += QStringLiteral("  types { }\n");
    text += QStringLiteral("  sendfile on;\n");
    // Benchmarks fetch thousands of files over one connection.
    text += QStringLiteral("  keepalive_requests 1000000;\n");
    text += QStringLiteral("  server {\n");
    text += QStringLiteral("    listen 127.0.0.1:%1%2;\n")
                .arg(port)
                .arg(QLatin1String(tls ? " ssl" : ""));
    text += QStringLiteral("    server_name localhost;\n");
    text += QStringLiteral("    root %1;\n").arg(docRoot);
    if (tls) {
        text += QStringLiteral("    ssl_certificate %1;\n").arg(options.certificateFile);
        text += QStringLiteral("    ssl_certificate_key %1;\n").arg(options.keyFile);
    }
    text += QStringLiteral("    location / { }\n");
    // An exact-match location wins over the "/" prefix, so the probe is answered without looking
    // in the document root.
    text += QStringLiteral("    location = /.nginx-fixture-probe { return 200 \"%1\"; }\n")
                .arg(QString::fromLatin1(probeToken));
    // Inserted unchanged; nginx's own message about a mistake in it ends up in errorString().
    text += options.extraLocations + QLatin1Char('\n');
    text += QStringLiteral("  }\n}\n");
    return text;
}

bool NginxServer::start()
{
    if (!prefix.isValid())
        return false;
    if (!QFileInfo::exists(QLatin1String(nginxProgram))) {
        error = QStringLiteral("%1 is missing (Debian package nginx-light)")
                    .arg(QLatin1String(nginxProgram));
        return false;
    }
    if (options.port != 0) {
        // Another server still answering there would be mistaken for ours.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, options.port);
        if (probe.waitForConnected(1000)) {
            error = QStringLiteral("port %1 is already in use").arg(options.port);
            return false;
        }
        // No retry on other ports here, because the caller asked for exactly this one.
        return startOnPort(options.port);
    }
    // The port is free when probed, but another process may take it before
    // nginx binds; a few fresh ports make that race harmless.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (port != 0 && startOnPort(port))
            return true;
    }
    return false;
}

bool NginxServer::startOnPort(quint16 port)
{
    const QString confPath = prefix.filePath(QStringLiteral("nginx.conf"));
    QFile conf(confPath);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write %1").arg(confPath);
        return false;
    }
    conf.write(configText(port).toUtf8());
    conf.close();
    // Attempts share one prefix, so a message from an earlier port would otherwise show up in the
    // next error text.
    QFile::remove(prefix.filePath(QStringLiteral("logs/error.log")));

    process.setProgram(QLatin1String(nginxProgram));
    // -e: nginx opens its error log before reading the configuration; the
    // default one is not ours to write.
    process.setArguments({QStringLiteral("-p"), prefix.path() + QLatin1Char('/'),
                          QStringLiteral("-c"), confPath, QStringLiteral("-e"),
                          prefix.filePath(QStringLiteral("logs/error.log"))});
    process.setStandardOutputFile(prefix.filePath(QStringLiteral("logs/stdout.log")));
    process.setStandardErrorFile(prefix.filePath(QStringLiteral("logs/stderr.log")));
    process.start();
    // This only tells that the program was launched; whether it listens yet is found out by the
    // polling below.
    if (!process.waitForStarted(5000)) {
        error = QStringLiteral("nginx did not start: %1").arg(process.errorString());
        return false;
    }

    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (process.state() == QProcess::NotRunning) {
            error = QStringLiteral("nginx exited: %1").arg(readErrorLog());
            return false;
        }
        if (answersOn(port)) {
            // Set only after our nginx has answered, so a failed attempt never changes port() or
            // baseUrl().
            listenPort = port;
            return true;
        }
        QThread::msleep(20);
    }
    error = QStringLiteral("nginx did not listen on port %1: %2").arg(port).arg(readErrorLog());
    // The next attempt reuses the same QProcess, so the old process has to be gone first.
    stop();
    return false;
}

bool NginxServer::answersOn(quint16 port) const
{
    // Whoever took the port between the probe for a free one and nginx's
    // bind() also accepts connections; only our nginx knows the token (and,
    // with TLS, holds our certificate).
    const bool tls = !options.certificateFile.isEmpty();
    // Until encryption is requested, QSslSocket behaves like a plain TCP socket, so one object
    // covers both cases.
    QSslSocket probe;
    if (tls) {
        // The file may hold a chain; its first certificate is the server's own, the one the peer
        // presents. The list is empty if nothing could be loaded, which counts as no match.
        const QList<QSslCertificate> ours = QSslCertificate::fromPath(options.certificateFile);
        // The certificate is compared below, not trusted or verified here.
        probe.setPeerVerifyMode(QSslSocket::QueryPeer);
        probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!probe.waitForEncrypted(1000) || ours.isEmpty() ||
            probe.peerCertificate() != ours.first())
            return false;
    } else {
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (!probe.waitForConnected(200))
            return false;
    }
    // With HTTP/1.0 and no keep-alive the server closes the connection after its reply, so a reply
    // without the token ends the loop below early.
    probe.write("GET /.nginx-fixture-probe HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // The token may arrive split over two reads, so the search covers everything received so far.
    // A closed connection or a second of silence ends the wait.
    while (!answer.contains(probeToken) && probe.waitForReadyRead(1000))
        answer += probe.readAll();
    probe.abort();
    return answer.contains(probeToken);
}

void NginxServer::stop()
{
    // Makes repeated calls harmless, such as the destructor's after an explicit stop().
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate(); // SIGTERM: nginx's fast shutdown
    // Waiting again after the kill lets the process end before the caller goes on to remove its
    // files or start another.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool NginxServer::isRunning() const
{
    return process.state() == QProcess::Running;
}

QString NginxServer::readErrorLog() const
{
    QString text;
    // A log that cannot be opened adds nothing; error.log may be absent, as it is removed before
    // each launch.
    for (const char *name : {"logs/error.log", "logs/stderr.log"}) {
        QFile log(prefix.filePath(QLatin1String(name)));
        if (log.open(QIODevice::ReadOnly))
            text += QString::fromLocal8Bit(log.readAll());
    }
    return text.trimmed();
}
