#pragma once

#include <QtGlobal>

class QPixmap;
class QString;

/// The skin on screens of any density. Qt 5 scales for the screen only when
/// asked, Qt 6 always; Qt 5 rounds a fractional factor (150 %) to a whole one,
/// Qt 6 keeps it. The skin's one-pixel grooves and frames line up with the
/// widgets only at whole factors, so both builds scale and both round.
class HighDensity
{
public:
    /// Call before the QApplication exists.
    static void prepareApplication();

    /// The skin image at path or, above a device pixel ratio of 1, its
    /// name@2x.png twin marked as twice as dense. QPixmap(path) alone never
    /// looks for the twin (style sheets and QIcon do), and a texture brush
    /// draws what it is given.
    static QPixmap skinPixmap(const QString &path, qreal devicePixelRatio);
};
