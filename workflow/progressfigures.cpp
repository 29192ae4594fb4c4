#include "workflow/progressfigures.h"

#include <climits>

namespace {

int barShiftFor(qint64 total)
{
    int shift = 0;
    while ((total >> shift) > INT_MAX)
        ++shift;
    return shift;
}

} // namespace

ProgressFigures::FileBar ProgressFigures::fileBar(qint64 received, qint64 total)
{
    FileBar bar;
    // The server gave no length: a busy bar and no percentage, rather than a
    // negative or meaningless figure.
    if (total < 0)
        return bar;
    const int shift = barShiftFor(total);
    bar.maximum = int(total >> shift);
    bar.value = int(received >> shift);
    bar.percent = total != 0 ? percentText(received * 100 / total) : percentText(100);
    return bar;
}

QString ProgressFigures::percentText(qint64 percent)
{
    return QString::number(percent) + QLatin1Char('%');
}

QString ProgressFigures::totalPercentText(int succeeded, int totalFiles)
{
    const double percentage = double(succeeded) / double(totalFiles) * 100.0;
    return QString::number(percentage, 'f', 0) + QLatin1Char('%');
}
