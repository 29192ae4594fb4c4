#pragma once

#include <QString>
#include <QtGlobal>

/// The figures the window's bars and percentage labels show, apart from the
/// widgets.
class ProgressFigures
{
public:
    // The per-file bar: it takes 32-bit values, so larger byte counts are
    // scaled down together. A total of -1 (unknown) makes a busy bar (0 of
    // 0) and an empty percentage.
    struct FileBar
    {
        int maximum = 0;
        int value = 0;
        QString percent;
    };
    static FileBar fileBar(qint64 received, qint64 total);

    // "k%": the truncated percentage of a file, the rounded one of the run.
    static QString percentText(qint64 percent);
    static QString totalPercentText(int succeeded, int totalFiles);
};
