#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>

class QTcpServer;
class QTcpSocket;

/// An HTTP server on 127.0.0.1 whose answers are scripts of raw steps, for the
/// faults a real server does not produce: bodies cut short, connection resets,
/// slow bodies, broken framing. It runs in the caller's thread, so the caller's
/// event loop (QSignalSpy::wait, QTest::qWaitFor) must be running for it to
/// answer.
///
///     ScriptedHttpServer server;
///     server.setRoute("/cut.bin", {Step::send(ScriptedHttpServer::head(200, {"Content-Length:
///     100"})),
///                                  Step::send(QByteArray(40, 'x')), Step::close()});
///     QVERIFY(server.listen());
class ScriptedHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Step
    {
        enum Kind {
            Send,  // write the bytes
            Wait,  // pause for ms milliseconds
            Close, // close the connection after the bytes written so far
            Reset  // drop the connection with a TCP reset
        };
        Kind kind = Send;
        QByteArray bytes;
        int ms = 0;

        static Step send(const QByteArray &bytes) { return {Send, bytes, 0}; }
        static Step wait(int ms) { return {Wait, {}, ms}; }
        static Step close() { return {Close, {}, 0}; }
        static Step reset() { return {Reset, {}, 0}; }
    };
    using Script = QVector<Step>;

    explicit ScriptedHttpServer(QObject *parent = nullptr);
    ~ScriptedHttpServer() override;

    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:PORT/"
    QString baseUrl() const;

    // The script for a request target such as "/data/a.bin" (as sent, still
    // percent-encoded). A connection that ends its script without Close or
    // Reset stays open for the next request. Unknown targets get a 404.
    void setRoute(const QByteArray &target, const Script &script);

    // Request targets in the order they arrived.
    QList<QByteArray> requests() const { return received; }
    // The most requests that were being answered at the same time.
    int maxConcurrentRequests() const { return maxActive; }

    // A status line and headers, ending in the blank line.
    static QByteArray head(int status, const QList<QByteArray> &headers = {});
    // A complete answer with a Content-Length.
    static Script response(int status, const QByteArray &body,
                           const QList<QByteArray> &headers = {});

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(Connection *connection);
    void runStep(Connection *connection);
    void finishConnection(Connection *connection);

    QTcpServer *server = nullptr;
    QHash<QByteArray, Script> routes;
    QList<QByteArray> received;
    QList<Connection *> connections;
    int active = 0;
    int maxActive = 0;
};
