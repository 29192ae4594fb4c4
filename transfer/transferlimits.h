#pragma once

#include <QtGlobal>

/// How a queue's transfers may behave: how many at once, how long silence
/// and a trickle are borne, how often a failure that may pass is tried
/// again, and what an answer may be.
struct TransferLimits
{
    int inFlight = 8;
    // No byte and no other sign of life for this long fails a try.
    int stallTimeoutMs = 30000;
    // Fewer body bytes than minimumRate a second, averaged over each window
    // of this length, fail a try like a time-out: a trickle is no sign of
    // life. 0: no floor.
    int rateWindowMs = 60000;
    qint64 minimumRate = 1024;
    // Tries after the first for failures that may pass (refused or reset
    // connections, time-outs, 5xx, 408, 429), each after a pause that
    // doubles from retryDelayMs.
    int retries = 2;
    int retryDelayMs = 1000;
    qint64 headerCap = 64 * 1024;
    // Bodies larger than this fail; -1: no limit.
    qint64 sizeCap = -1;
    // A body must state its length (Content-Length or chunked framing).
    bool lengthRequired = false;
    // Transfers of at least this many bytes that break keep their part for
    // the next try or run; -1: never.
    qint64 resumeThreshold = -1;
};
