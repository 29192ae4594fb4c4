#include <QApplication>

#include "app/mainwindow.h"
#include "app/platformfonts.h"

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication application(argc, argv);
    PlatformFonts::useStandIns();
    MainWindow window;
    window.show();
    return application.exec();
}
