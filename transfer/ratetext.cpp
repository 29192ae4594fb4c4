#include "transfer/ratetext.h"

#include <cmath>

QString rateText(qint64 bytesReceived, qint64 elapsedMs)
{
    // Product first, then the division: 0 ms gives inf (or NaN for 0 bytes),
    // which fails both tests below and lands in MB/s.
    const double speed = double(bytesReceived) * 1000.0 / double(elapsedMs);

    double value;
    const char *unit;
    if (speed < 1024) {
        value = speed;
        unit = "bytes/sec";
    } else if (speed < 1024 * 1024) {
        value = speed / 1024;
        unit = "kB/s";
    } else {
        value = speed / (1024 * 1024);
        unit = "MB/s";
    }
    return rateNumberText(value) + QLatin1Char(' ') + QLatin1String(unit);
}

QString rateNumberText(double value)
{
    // No rate is known before the first millisecond has passed.
    if (!std::isfinite(value))
        return QStringLiteral("--");
    // Digits are cut, not rounded, so 1023.9 kB/s never reads "1024 kB/s" and a
    // value that is not yet 1 never reads "1". One decimal below 100, none above.
    if (value < 100) {
        const double tenths = std::floor(value * 10) / 10;
        return QString::number(tenths, 'f', 1);
    }
    if (value < 1e6)
        return QString::number(std::floor(value), 'f', 0);
    return QString::number(value, 'g', 3);
}
