#pragma once

#include <QString>
#include <QtGlobal>

// The transfer rate of the file in flight as the window shows it: the average
// over the whole file so far, e.g. "512 bytes/sec", "12.5 kB/s", "38 MB/s".
// Units are powers of two (1 kB = 1024 bytes, 1 MB = 1048576 bytes).
QString rateText(qint64 bytesReceived, qint64 elapsedMs);

// The number part of a rate text for a value already in its unit: at most
// four digits for any speed a real link reaches, so it fits a narrow label.
QString rateNumberText(double value);
