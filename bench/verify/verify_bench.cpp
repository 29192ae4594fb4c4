// Runs one verification worker over an installation, in-process, as the
// window would: verify_bench DIRECTORY [BASE_URL]. Prints the number of files
// the worker would fetch and its own wall time on standard output.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTextStream>

#include "verify/firstthread.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || !QDir::setCurrent(args.at(1))) {
        QTextStream(stderr) << "usage: verify_bench DIRECTORY [BASE_URL]\n";
        return 2;
    }
    const QString baseUrl = args.size() > 2 ? args.at(2) : QStringLiteral("http://127.0.0.1/");

    firstThread worker(baseUrl, nullptr);
    int listed = -1;
    QObject::connect(&worker, &firstThread::updateTotalProgressMaximumValue, &app,
                     [&](int n) { listed = n; });
    QElapsedTimer timer;
    timer.start();
    worker.start();
    worker.wait();
    const qint64 elapsed = timer.elapsed();
    QCoreApplication::sendPostedEvents();

    QTextStream(stdout) << "listed " << listed << " files in " << elapsed << " ms\n";
    return listed < 0 ? 1 : 0;
}
