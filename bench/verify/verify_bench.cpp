// Runs the verification worker over an installation, in-process, as the
// window would: verify_bench [--twice] DIRECTORY [BASE_URL]. Each call is a
// first start: the digest cache is removed before the first run. Prints the
// number of files the worker would fetch and its own wall time on standard
// output; with --twice a second run follows, a second start on the cache
// that the first one wrote, and prints the same on a line of its own.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include "verify/digestcache.h"
#include "verify/firstthread.h"

namespace {

// Listed files and milliseconds of one worker run; -1 files if it sent none.
QPair<int, qint64> runWorker(const QString &baseUrl)
{
    firstThread worker(baseUrl, nullptr);
    int listed = -1;
    QObject::connect(&worker, &firstThread::updateTotalProgressMaximumValue,
                     QCoreApplication::instance(), [&](int n) { listed = n; });
    QElapsedTimer timer;
    timer.start();
    worker.start();
    worker.wait();
    const qint64 elapsed = timer.elapsed();
    QCoreApplication::sendPostedEvents();
    return {listed, elapsed};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool twice = args.removeAll(QStringLiteral("--twice")) > 0;
    if (args.size() < 2 || !QDir::setCurrent(args.at(1))) {
        QTextStream(stderr) << "usage: verify_bench [--twice] DIRECTORY [BASE_URL]\n";
        return 2;
    }
    const QString baseUrl = args.size() > 2 ? args.at(2) : QStringLiteral("http://127.0.0.1/");

    QFile::remove(QString::fromLatin1(DigestCache::fileName));
    const auto first = runWorker(baseUrl);
    QTextStream(stdout) << "listed " << first.first << " files in " << first.second << " ms\n";
    if (first.first < 0)
        return 1;
    if (twice) {
        const auto second = runWorker(baseUrl);
        QTextStream(stdout) << "second start: listed " << second.first << " files in "
                            << second.second << " ms\n";
        if (second.first != first.first)
            return 1;
    }
    return 0;
}
