#include <QApplication>

#include "app/highdensity.h"
#include "app/mainwindow.h"
#include "app/platformfonts.h"

int main(int argc, char *argv[])
{
    HighDensity::prepareApplication();
    QApplication application(argc, argv);
    PlatformFonts::useStandIns();
    MainWindow window;
    window.show();
    return application.exec();
}
