#pragma once

#include <QByteArray>
#include <QUrl>

#include "transfer/httpanswer.h"
#include "transfer/rangerequest.h"
#include "transfer/transferlimits.h"

class QNetworkAccessManager;

/// The probe's requests, each run to its end in a local event loop through
/// RangeRequest: asked, watched and capped as the patcher asks, watches and
/// caps its own, so that a server that sends more than it should costs the
/// probe no more than the patcher.
class ProbeRequest
{
public:
    // An answer the probe judges by itself.
    static RangeRequest::Seen look(QNetworkAccessManager *network, const TransferLimits &limits,
                                   const QUrl &url, const RangeRequest::Look &look);
    // A chunk index or a range as a delta asks for it; body gets the bytes
    // of an Accept.
    static RangeRequest::End range(QNetworkAccessManager *network, const TransferLimits &limits,
                                   const QUrl &url, const HttpAnswer::RangeAsk &ask,
                                   qint64 maxBytes, QByteArray *body);
};
