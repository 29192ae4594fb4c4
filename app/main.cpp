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
    // Qt takes its own options (-platform, -style, …) out of argv; ours is
    // looked for in what is left, and anything else is ignored as before.
    window.setFullCheck(QApplication::arguments().contains(QStringLiteral("--full-check")));
    window.show();
    return application.exec();
}
