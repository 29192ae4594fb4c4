#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "tests/support/childprocess.h"

/// Debian's nginx (/usr/sbin/nginx) serving a document root on a free port of
/// 127.0.0.1, for tests and benchmarks. It runs in the foreground as one
/// process with a generated configuration under a temporary prefix, and is
/// stopped, its prefix removed, when the object is destroyed.
///
///     NginxServer server;
///     server.writeFile("data/a.bin", bytes);
///     QVERIFY2(server.start(), qPrintable(server.errorString()));
///     fetch(server.baseUrl() + "data/a.bin");
class NginxServer
{
public:
    struct Options
    {
        // Served directory; empty: a fresh one inside the prefix.
        QString documentRoot;
        // Both set: serve https with this PEM certificate (chain) and key.
        QString certificateFile;
        QString keyFile;
        // Configuration text placed inside the server block, e.g.
        // "location = /drop { return 444; }".
        QString extraLocations;
        // Non-zero: listen on exactly this port (a build with a compiled-in
        // server address needs it); zero: a free one.
        quint16 port = 0;
        // Non-empty: log every request to this file, one line each:
        // "STATUS BODY_BYTES METHOD URI".
        QString accessLog;
    };

    NginxServer();
    explicit NginxServer(const Options &options);
    ~NginxServer();

    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Starts nginx and waits until it accepts connections. On failure,
    // errorString() says why (nginx's own error log included).
    bool start();
    void stop();
    bool isRunning() const;

    QString errorString() const { return error; }
    quint16 port() const { return listenPort; }
    QString documentRoot() const { return docRoot; }
    // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
    QString baseUrl() const;

    // Writes a file below the document root, creating its folders.
    bool writeFile(const QString &relativePath, const QByteArray &content) const;
    // Creates a sparse file of the given size below the document root.
    bool writeSparseFile(const QString &relativePath, qint64 size) const;
    QString pathOf(const QString &relativePath) const;

private:
    bool startOnPort(quint16 port);
    QString configText(quint16 port) const;
    QString readErrorLog() const;
    // True when our nginx, not some other listener, answers on the port.
    bool answersOn(quint16 port) const;

    Options options;
    QTemporaryDir prefix;
    QString docRoot;
    ChildProcess process;
    quint16 listenPort = 0;
    QByteArray probeToken;
    QString error;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
quint16 freeLoopbackPort();
