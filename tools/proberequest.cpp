/*
 * Makes the signal-driven RangeRequest usable as a plain blocking call. Both methods create a
 * request, start it inside runToEnd, which spins a local event loop until finished arrives, and
 * then take the result out of the request before it is destroyed.
 */
#include "tools/proberequest.h"

#include <QEventLoop>
#include <QNetworkReply>

#include <functional>

namespace {

RangeRequest::End runToEnd(RangeRequest &request, const std::function<void()> &send)
{
    QEventLoop loop;
    RangeRequest::End end;
    bool ended = false;
    QObject::connect(&request, &RangeRequest::finished, &loop,
                     [&](const RangeRequest::End &answer) {
                         end = answer;
                         ended = true;
                         loop.quit();
                     });
    send();
    // A request may finish while send() still runs. quit() has no effect on a loop that has not
    // started, so without this test exec() would wait for a signal that has already come.
    if (!ended)
        loop.exec();
    return end;
}

} // namespace

RangeRequest::Seen ProbeRequest::look(QNetworkAccessManager *network, const TransferLimits &limits,
                                      const QUrl &url, const RangeRequest::Look &look)
{
    RangeRequest request(limits, network);
    runToEnd(request, [&] { request.look(url, look); });
    return request.takeSeen();
}

RangeRequest::End ProbeRequest::range(QNetworkAccessManager *network, const TransferLimits &limits,
                                      const QUrl &url, const HttpAnswer::RangeAsk &ask,
                                      qint64 maxBytes, QByteArray *body)
{
    RangeRequest request(limits, network);
    const RangeRequest::End end = runToEnd(request, [&] { request.send(url, ask, maxBytes); });
    // On any other action *body keeps what the caller had in it.
    if (end.action == RangeRequest::Action::Accept)
        *body = request.takeBody();
    // A 200 to a range: the probe needs no more of it than its head.
    if (QNetworkReply *whole = request.takeWholeAnswer()) {
        whole->abort();
        whole->deleteLater();
    }
    return end;
}
