#include <QApplication>

#include "app/mainwindow.h"
#include "app/platformfonts.h"

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // Qt takes its own options (-platform, -style, …) out of argv; ours is
    // looked for in what is left, and anything else is ignored as before.
    QApplication application(argc, argv);
    PlatformFonts::useStandIns();
    MainWindow window;
    window.setFullCheck(QApplication::arguments().contains(QStringLiteral("--full-check")));
    window.show();
    return application.exec();
}
