/*
 * Registers substitutes for the skin's font families and sets the default text size, except on
 * Windows.
 */
#include "app/platformfonts.h"

#include <QApplication>
#include <QFont>
#include <QStringList>

void PlatformFonts::useStandIns()
{
#ifndef Q_OS_WIN
    const QStringList narrow{QStringLiteral("DejaVu Sans Condensed"),
                             QStringLiteral("Liberation Sans Narrow")};
    // Must match the names MainWindowForm asks for, letter for letter.
    for (const char *family : {"Bahnschrift", "Bahnschrift Light",
                               "Bahnschrift SemiBold SemiConden", "Bahnschrift SemiBold Condensed"})
        QFont::insertSubstitutions(QString::fromLatin1(family), narrow);
    QFont font = QApplication::font();
    // Reaches fonts created without a size.
    font.setPointSize(8);
    QApplication::setFont(font);
#endif
}
