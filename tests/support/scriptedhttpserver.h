#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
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
            Send,   // write the bytes
            Wait,   // pause for ms milliseconds
            Close,  // close the connection after the bytes written so far
            Reset,  // drop the connection with a TCP reset
            Repeat, // write the bytes `times` times, or until the client leaves (-1)
            Ranged, // answer the request's Range and If-Range for the body (see ranged())
            RangedIgnoringIfRange, // as Ranged, but any If-Range passes (see ranged())
            Served                 // a static file, HEAD included (see served())
        };
        // How a Served file's server treats ranges.
        enum Serving {
            Plain,           // Range and If-Range as nginx does
            NoRanges,        // every GET gets 200 with the whole file
            IgnoresIfRange,  // any If-Range passes
            EndlessAfter416, // a 416 followed by a body that never ends
            HeadRefused      // HEAD gets 405
        };
        Kind kind = Send;
        QByteArray bytes;
        int ms = 0;
        qint64 times = 0;
        QList<QByteArray> headers;
        Serving serving = Plain;

        static Step send(const QByteArray &bytes) { return {Send, bytes, 0, 0, {}}; }
        static Step wait(int ms) { return {Wait, {}, ms, 0, {}}; }
        static Step close() { return {Close, {}, 0, 0, {}}; }
        static Step reset() { return {Reset, {}, 0, 0, {}}; }
        // Written as the client reads, so an endless body or header block
        // never piles up in this process's memory.
        static Step repeat(const QByteArray &bytes, qint64 times = -1)
        {
            return {Repeat, bytes, 0, times, {}};
        }
        // 206 with the rest of body when the request asks for "Range: bytes=N-"
        // and its If-Range equals the ETag among headers; otherwise 200 with
        // all of it, as a server does whose file changed. A closed range
        // "bytes=A-B" without If-Range gets 206 with those bytes.
        static Step ranged(const QByteArray &body, const QList<QByteArray> &headers)
        {
            return {Ranged, body, 0, 0, headers};
        }
        // As ranged(), but "bytes=N-" gets 206 whatever If-Range says: a
        // server that ignores If-Range, after its file changed.
        static Step rangedIgnoringIfRange(const QByteArray &body, const QList<QByteArray> &headers)
        {
            return {RangedIgnoringIfRange, body, 0, 0, headers};
        }
        // A file as a static server serves it: HEAD gets the head alone, a
        // Range "bytes=A-B" or "bytes=A-" 206 (the whole file when an If-Range
        // other than the ETag among headers comes with it), one past the end
        // 416; serving says where it departs from that.
        static Step served(const QByteArray &body, const QList<QByteArray> &headers,
                           Serving serving = Plain)
        {
            return {Served, body, 0, 0, headers, serving};
        }
    };
    using Script = QVector<Step>;

    explicit ScriptedHttpServer(QObject *parent = nullptr);
    ~ScriptedHttpServer() override;

    // Port 0: any free port.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:PORT/"
    QString baseUrl() const;

    // The script for a request target such as "/data/a.bin" (as sent, still
    // percent-encoded). A connection that ends its script without Close or
    // Reset stays open for the next request. Unknown targets get a 404.
    void setRoute(const QByteArray &target, const Script &script);
    // One script per request to target, in turn; the last one answers every
    // later request.
    void setRouteSequence(const QByteArray &target, const QVector<Script> &scripts);

    // Request targets in the order they arrived.
    QList<QByteArray> requests() const { return received; }
    // The request heads (request line and headers) in the same order.
    QList<QByteArray> requestHeads() const { return receivedHeads; }
    // A header's value in a request head, or a null array.
    static QByteArray headerValue(const QByteArray &requestHead, const QByteArray &name);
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
    void pumpRepeat(Connection *connection);
    QByteArray rangedAnswer(const Connection *connection, const Step &step) const;
    // The answer, and whether an endless body follows it.
    QByteArray servedAnswer(const Connection *connection, const Step &step, bool *endless) const;

    QTcpServer *server = nullptr;
    QHash<QByteArray, QVector<Script>> routes;
    QHash<QByteArray, int> timesAsked;
    QList<QByteArray> received;
    QList<QByteArray> receivedHeads;
    QList<Connection *> connections;
    int active = 0;
    int maxActive = 0;
};

// Scripts are test data (QFETCH): Qt 5 needs the type declared.
Q_DECLARE_METATYPE(ScriptedHttpServer::Script)
// Scripts as a data column: one per connection.
Q_DECLARE_METATYPE(QVector<ScriptedHttpServer::Script>)
