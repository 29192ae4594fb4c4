#include "app/highdensity.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QString>

void HighDensity::prepareApplication()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Always on in Qt 6, where the attribute is deprecated.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    // Qt 5's default; Qt 6 passes fractional factors through.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::Round);
}

QPixmap HighDensity::skinPixmap(const QString &path, qreal devicePixelRatio)
{
    if (devicePixelRatio > 1.0 && path.endsWith(QLatin1String(".png"))) {
        QPixmap twice(path.chopped(4) + QLatin1String("@2x.png"));
        if (!twice.isNull()) {
            twice.setDevicePixelRatio(2.0);
            return twice;
        }
    }
    return QPixmap(path);
}
