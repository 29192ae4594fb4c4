#include "tests/support/scriptedhttpserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

struct ScriptedHttpServer::Connection
{
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    Script script;
    int nextStep = -1; // -1: waiting for a request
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
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection;
    }
}

bool ScriptedHttpServer::listen()
{
    return server->listen(QHostAddress::LocalHost, 0);
}

quint16 ScriptedHttpServer::port() const
{
    return server->serverPort();
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

void ScriptedHttpServer::setRoute(const QByteArray &target, const Script &script)
{
    routes.insert(target, script);
}

QByteArray ScriptedHttpServer::head(int status, const QList<QByteArray> &headers)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    for (const QByteArray &header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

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
    const int end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray requestHead = connection->buffer.left(end);
    connection->buffer.remove(0, end + 4); // GET requests carry no body
    const QList<QByteArray> requestLine = requestHead.left(requestHead.indexOf("\r\n")).split(' ');
    const QByteArray target = requestLine.value(1);
    received.append(target);

    connection->script = routes.value(target, response(404, "not found\n"));
    connection->nextStep = 0;
    maxActive = qMax(maxActive, ++active);
    runStep(connection);
}

void ScriptedHttpServer::runStep(Connection *connection)
{
    if (connection->closed)
        return;
    while (connection->nextStep < connection->script.size()) {
        const Step step = connection->script.at(connection->nextStep++);
        switch (step.kind) {
        case Step::Send:
            connection->socket->write(step.bytes);
            connection->socket->flush();
            break;
        case Step::Wait:
            QTimer::singleShot(step.ms, connection->socket,
                               [this, connection] { runStep(connection); });
            return;
        case Step::Close:
            finishConnection(connection);
            connection->socket->disconnectFromHost();
            return;
        case Step::Reset:
            finishConnection(connection);
#ifdef Q_OS_UNIX
            {
                // Linger 0 turns the close into a reset.
                const linger noLinger{1, 0};
                setsockopt(int(connection->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                           &noLinger, sizeof noLinger);
            }
#endif
            connection->socket->abort();
            return;
        }
    }
    // Answered; keep the connection for the next request.
    --active;
    connection->nextStep = -1;
    if (!connection->buffer.isEmpty())
        onReadyRead(connection);
}

void ScriptedHttpServer::finishConnection(Connection *connection)
{
    --active;
    connection->nextStep = -1;
    connection->closed = true;
}
