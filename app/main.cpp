#include <QApplication>

#include "app/mainwindow.h"
#include "app/platformfonts.h"

int main(int argc, char *argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always scales by the screen's device pixel ratio; Qt 5 only when asked.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    QApplication application(argc, argv);
    PlatformFonts::useStandIns();
    MainWindow window;
    window.show();
    return application.exec();
}
