/*
 * Plays scripted HTTP answers over loopback sockets, driven by the owner's event loop. Bytes
 * collect in a connection's buffer until a blank line ends a request head; the target then picks a
 * script, which is copied into the connection and run step by step. Steps that wait for time or
 * for the client return to the event loop, and a timer or socket signal resumes the script. A
 * connection's nextStep tells both where its script stands and whether a request is being
 * answered, so the shared count of active answers must change together with it.
 */
#include "tests/support/scriptedhttpserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

// State of one accepted socket. It lives until the server's destructor, not just until the client
// leaves, because signal handlers and timers hold the bare pointer and can still run after that.
struct ScriptedHttpServer::Connection
{
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    QByteArray requestHead;
    // The connection's own copy: a step can be inserted for this answer, or the route replaced
    // meanwhile, without one touching the other.
    Script script;
    // Writes still to come for the current Repeat step. A negative count never reaches 0, which
    // makes the step endless.
    qint64 repeatsLeft = 0;
    bool pumping = false;
    bool pumpConnected = false;
    int nextStep = -1; // -1: waiting for a request
    // Stays true once set, whichever side ended the connection; a timer that fires later finds it
    // and does nothing.
    bool closed = false;
};

ScriptedHttpServer::ScriptedHttpServer(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onNewConnection);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    for (Connection *connection : qAsConst(connections)) {
        // Must come before abort(), which emits disconnected: the handler would otherwise run on a
        // connection that is being torn down.
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection;
    }
}

bool ScriptedHttpServer::listen(quint16 port)
{
    return server->listen(QHostAddress::LocalHost, port);
}

quint16 ScriptedHttpServer::port() const
{
    return server->serverPort();
}

// Useful only after listen() has succeeded, as the port is 0 until then.
QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

void ScriptedHttpServer::setRoute(const QByteArray &target, const Script &script)
{
    setRouteSequence(target, {script});
}

// Replaces the target's scripts and restarts its count, so the next request gets the first new
// script. An answer already running keeps its old one. An empty sequence is answered with 404.
void ScriptedHttpServer::setRouteSequence(const QByteArray &target, const QVector<Script> &scripts)
{
    routes.insert(target, scripts);
    timesAsked.remove(target);
}

QByteArray ScriptedHttpServer::headerValue(const QByteArray &requestHead, const QByteArray &name)
{
    const QList<QByteArray> lines = requestHead.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0 && lines.at(i).left(colon).trimmed().toLower() == name.toLower())
            return lines.at(i).mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray ScriptedHttpServer::head(int status, const QList<QByteArray> &headers)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    for (const QByteArray &header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

// Content-Length is added after the caller's headers, and head and body go out as one Send step.
ScriptedHttpServer::Script ScriptedHttpServer::response(int status, const QByteArray &body,
                                                        const QList<QByteArray> &headers)
{
    QList<QByteArray> all = headers;
    all.append("Content-Length: " + QByteArray::number(body.size()));
    return {Step::send(head(status, all) + body)};
}

void ScriptedHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto *connection = new Connection;
        connection->socket = socket;
        connections.append(connection);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, connection] { onReadyRead(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
            // A running answer is still counted in active. Close and Reset set nextStep to -1
            // beforehand, so their answers are not subtracted twice.
            if (connection->nextStep >= 0)
                --active; // the client gave up mid-answer
            connection->nextStep = -1;
            connection->closed = true;
        });
    }
}

void ScriptedHttpServer::onReadyRead(Connection *connection)
{
    connection->buffer += connection->socket->readAll();
    if (connection->nextStep >= 0)
        return; // one request at a time per connection
    // A head may arrive in pieces; an incomplete one stays in the buffer until more bytes come.
    const int end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray requestHead = connection->buffer.left(end);
    connection->buffer.remove(0, end + 4); // GET requests carry no body
    const QList<QByteArray> requestLine = requestHead.left(requestHead.indexOf("\r\n")).split(' ');
    const QByteArray target = requestLine.value(1);
    received.append(target);
    receivedHeads.append(requestHead);
    connection->requestHead = requestHead;

    const auto route = routes.constFind(target);
    if (route == routes.constEnd() || route->isEmpty()) {
        connection->script = response(404, "not found\n");
    } else {
        // The count starts at 0 for a new target. With two scripts, turns 0, 1 and 2 pick scripts
        // 0, 1 and 1.
        const int turn = timesAsked[target]++;
        connection->script = route->at(qMin(turn, route->size() - 1));
    }
    connection->nextStep = 0;
    maxActive = qMax(maxActive, ++active);
    runStep(connection);
}

void ScriptedHttpServer::runStep(Connection *connection)
{
    if (connection->closed || connection->nextStep < 0)
        return;
    while (connection->nextStep < connection->script.size()) {
        // Taken by value because a Served step may insert into the script, which can move its
        // elements. nextStep already points past this step, so pumpRepeat looks for it at nextStep
        // - 1.
        const Step step = connection->script.at(connection->nextStep++);
        switch (step.kind) {
        case Step::Send:
            connection->socket->write(step.bytes);
            connection->socket->flush();
            break;
        case Step::Repeat:
            connection->repeatsLeft = step.times;
            // Qt makes no unique connection to a lambda: it warns and makes none.
            if (!connection->pumpConnected) {
                connection->pumpConnected = true;
                connect(connection->socket, &QTcpSocket::bytesWritten, this,
                        [this, connection] { pumpRepeat(connection); });
            }
            pumpRepeat(connection);
            // pumpRepeat calls runStep again once the last repetition is written, so the loop must
            // not go on here.
            return;
        case Step::Ranged:
        case Step::RangedIgnoringIfRange:
            connection->socket->write(rangedAnswer(connection, step));
            connection->socket->flush();
            break;
        case Step::Served: {
            bool endless = false;
            connection->socket->write(servedAnswer(connection, step, &endless));
            connection->socket->flush();
            // The Repeat goes in at nextStep and therefore runs next, right after the 416 head. It
            // has no count and ends when the client leaves.
            if (endless)
                connection->script.insert(connection->nextStep,
                                          Step::repeat(QByteArray(16 * 1024, 'x')));
            break;
        }
        case Step::Wait:
            // nextStep stays at 0 or above during the pause, so a further request on this
            // connection waits in the buffer. With the socket as context, the timer dies with it.
            QTimer::singleShot(step.ms, connection->socket,
                               [this, connection] { runStep(connection); });
            return;
        case Step::Close:
            // Ends the count before the socket reports disconnected. disconnectFromHost() still
            // sends what is waiting to be written, whereas the abort() of a Reset drops it.
            finishConnection(connection);
            connection->socket->disconnectFromHost();
            return;
        case Step::Reset:
            finishConnection(connection);
#ifdef Q_OS_UNIX
            {
                // Linger 0 turns the close into a reset.
                const linger noLinger{1, 0};
                // Has to be set before abort(), after which there is no descriptor left to set it
                // on.
                setsockopt(int(connection->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                           &noLinger, sizeof noLinger);
            }
#endif
            connection->socket->abort();
            return;
        }
        // A write can find the client gone and report it at once: the
        // disconnected handler has ended the answer then.
        if (connection->closed || connection->nextStep < 0)
            return;
    }
    // Answered; keep the connection for the next request.
    --active;
    // Must be idle before onReadyRead looks at the buffer, or it would return at once. Bytes
    // already read there cause no further readyRead.
    connection->nextStep = -1;
    if (!connection->buffer.isEmpty())
        onReadyRead(connection);
}

void ScriptedHttpServer::pumpRepeat(Connection *connection)
{
    // flush() reports bytesWritten at once, which calls here again.
    if (connection->closed || connection->nextStep < 0 || connection->pumping)
        return;
    const Step &step = connection->script.at(connection->nextStep - 1);
    // The bytesWritten connection outlives the Repeat step, so writes of later steps arrive here
    // too and must not be taken for repetitions.
    if (step.kind != Step::Repeat)
        return;
    connection->pumping = true;
    // A few hundred KiB ahead of the client at most.
    while (connection->repeatsLeft != 0 && connection->socket->bytesToWrite() < 256 * 1024) {
        connection->socket->write(step.bytes);
        if (connection->repeatsLeft > 0)
            --connection->repeatsLeft;
    }
    connection->socket->flush();
    connection->pumping = false;
    if (connection->repeatsLeft == 0)
        runStep(connection);
    else if (connection->socket->bytesToWrite() < 256 * 1024)
        // The system took everything at once: no bytesWritten will follow.
        QTimer::singleShot(0, connection->socket, [this, connection] { pumpRepeat(connection); });
}

QByteArray ScriptedHttpServer::rangedAnswer(const Connection *connection, const Step &step) const
{
    const QByteArray &body = step.bytes;
    const QByteArray range = headerValue(connection->requestHead, "Range");
    const QByteArray ifRange = headerValue(connection->requestHead, "If-Range");
    QByteArray etag;
    for (const QByteArray &header : step.headers)
        if (header.toLower().startsWith("etag:"))
            etag = header.mid(5).trimmed();
    // -1 stands for the whole body with 200; the checks below fall back to it.
    qint64 from = -1;
    qint64 last = body.size() - 1;
    const bool validatorPasses =
        step.kind == Step::RangedIgnoringIfRange || (!etag.isEmpty() && ifRange == etag);
    if (range.startsWith("bytes=") && range.endsWith('-') && validatorPasses) {
        bool ok = false;
        // "bytes=40-" has 9 characters, so 2 are taken from position 6: 40. For a body of 100
        // bytes that gives 60 bytes and "bytes 40-99/100".
        from = range.mid(6, range.size() - 7).toLongLong(&ok);
        if (!ok || from >= body.size())
            from = -1;
    } else if (range.startsWith("bytes=") && ifRange.isNull()) {
        // A closed range, as a delta asks for it: no validator to match.
        const QList<QByteArray> ends = range.mid(6).split('-');
        bool fromOk = false;
        bool lastOk = false;
        from = ends.value(0).toLongLong(&fromOk);
        last = ends.value(1).toLongLong(&lastOk);
        // The end is not shortened to fit: "bytes=90-120" of 100 bytes gets the whole body, unlike
        // in servedAnswer.
        if (ends.size() != 2 || !fromOk || !lastOk || from > last || last >= body.size())
            from = -1;
    }
    QList<QByteArray> headers = step.headers;
    if (from < 0) {
        headers.append("Content-Length: " + QByteArray::number(body.size()));
        return head(200, headers) + body;
    }
    headers.append("Content-Length: " + QByteArray::number(last + 1 - from));
    headers.append("Content-Range: bytes " + QByteArray::number(from) + '-' +
                   QByteArray::number(last) + '/' + QByteArray::number(body.size()));
    return head(206, headers) + body.mid(int(from), int(last + 1 - from));
}

QByteArray ScriptedHttpServer::servedAnswer(const Connection *connection, const Step &step,
                                            bool *endless) const
{
    const QByteArray &body = step.bytes;
    const QByteArray &requestHead = connection->requestHead;
    const bool headOnly = requestHead.startsWith("HEAD ");
    const QByteArray range = headerValue(requestHead, "Range");
    const QByteArray ifRange = headerValue(requestHead, "If-Range");
    QByteArray etag;
    for (const QByteArray &header : step.headers)
        if (header.toLower().startsWith("etag:"))
            etag = header.mid(5).trimmed();
    QList<QByteArray> headers = step.headers;
    // Content-Length is appended last, so a Content-Range must be in headers before the call. For
    // HEAD it still gives the length of the content left out.
    const auto answer = [&](int status, const QByteArray &content) {
        headers.append("Content-Length: " + QByteArray::number(content.size()));
        return head(status, headers) + (headOnly ? QByteArray() : content);
    };

    if (headOnly && step.serving == Step::HeadRefused) {
        headers = {"Allow: GET", "Content-Length: 0"};
        return head(405, headers);
    }
    const bool rangeApplies =
        range.startsWith("bytes=") && !headOnly && step.serving != Step::NoRanges &&
        (ifRange.isNull() || ifRange == etag || step.serving == Step::IgnoresIfRange);
    if (!rangeApplies)
        return answer(200, body);
    const QList<QByteArray> ends = range.mid(6).split('-');
    bool fromOk = false;
    const qint64 from = ends.value(0).toLongLong(&fromOk);
    bool lastOk = true;
    qint64 last = ends.value(1).isEmpty() ? body.size() - 1 : ends.value(1).toLongLong(&lastOk);
    if (ends.size() != 2 || !fromOk || !lastOk)
        return answer(200, body);
    // Must precede the from > last test: "bytes=100-" of 100 bytes has last 99 and would otherwise
    // get 200 instead of 416.
    if (from >= body.size()) {
        headers.append("Content-Range: bytes */" + QByteArray::number(body.size()));
        if (step.serving != Step::EndlessAfter416)
            return answer(416, "range not satisfiable\n");
        *endless = true;
        // Without a Content-Length the body lasts until the connection ends, which lets the
        // endless bytes count as part of this answer.
        headers.append("Connection: close");
        return head(416, headers);
    }
    if (from > last)
        return answer(200, body);
    // "bytes=90-120" of 100 bytes becomes 90-99, 10 bytes.
    last = qMin<qint64>(last, body.size() - 1);
    headers.append("Content-Range: bytes " + QByteArray::number(from) + '-' +
                   QByteArray::number(last) + '/' + QByteArray::number(body.size()));
    return answer(206, body.mid(int(from), int(last + 1 - from)));
}

// Takes the answer out of the count and marks the connection dead. Callers do this before they
// touch the socket, whose disconnected signal may come at once.
void ScriptedHttpServer::finishConnection(Connection *connection)
{
    --active;
    connection->nextStep = -1;
    connection->closed = true;
}
