// Benchmark driver: fetches a list of files with DownloadManager, digest
// checks included, into the current directory, and reports the time taken
// and the resident memory before and during the run.
//
//   bench_download [--qt-only] [--ca PEM_FILE] [--in-flight N] BASE_URL PATHS_FILE REPORT_FILE
//
// PATHS_FILE holds one path below BASE_URL a line; patchlist.txt and every
// folder must already be in the current directory. Console lines of the
// downloader go to stdout/stderr as usual.
//
// --qt-only fetches the same URLs with a bare QNetworkAccessManager loop that
// reads and drops each body: the part of the time that is Qt's, not ours.
// --ca trusts that authority besides the system's (a benchmark's own
// certificate for https). --in-flight overrides the downloader's transfers
// at once, to see which number pays on a link.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>

#include "transfer/downloadmanager.h"

namespace {

// A field of /proc/self/status in kB, e.g. "VmRSS" or "VmHWM".
long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLong();
    return -1;
}

// One request after another, as the downloader makes them, bodies dropped.
void fetchWithQtOnly(QNetworkAccessManager &network, const QStringList &urls, int &done)
{
    if (done == urls.size()) {
        QCoreApplication::quit();
        return;
    }
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(urls.at(done))));
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->readAll(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&network, &urls, &done, reply] {
        reply->readAll();
        reply->deleteLater();
        if (reply->error() == QNetworkReply::NoError)
            ++done;
        else
            QCoreApplication::exit(1);
        fetchWithQtOnly(network, urls, done);
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    bool qtOnly = false;
    QString caFile;
    int inFlight = 0;
    while (args.size() > 1 && args.at(1).startsWith(QLatin1String("--"))) {
        const QString option = args.takeAt(1);
        if (option == QLatin1String("--qt-only"))
            qtOnly = true;
        else if (option == QLatin1String("--ca") && args.size() > 1)
            caFile = args.takeAt(1);
        else if (option == QLatin1String("--in-flight") && args.size() > 1)
            inFlight = args.takeAt(1).toInt();
        else
            args.clear();
    }
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: bench_download [--qt-only] [--ca PEM_FILE] [--in-flight N] "
                             "BASE_URL PATHS_FILE REPORT_FILE\n");
        return 2;
    }
    if (!caFile.isEmpty()) {
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> authority = QSslCertificate::fromPath(caFile);
        if (authority.isEmpty()) {
            std::fprintf(stderr, "no certificate in %s\n", qPrintable(caFile));
            return 2;
        }
        trusting.addCaCertificates(authority);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    const QString base = args.at(1);
    QFile pathsFile(args.at(2));
    if (!pathsFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(2)));
        return 2;
    }
    QStringList urls;
    for (const QByteArray &line : pathsFile.readAll().split('\n'))
        if (!line.isEmpty())
            urls.append(base + QString::fromUtf8(line));

    QNetworkAccessManager network;
    DownloadManager downloader(base, nullptr);
    if (inFlight > 0) {
        DownloadQueue::Limits limits = DownloadManager::defaultLimits();
        limits.inFlight = inFlight;
        downloader.setLimits(limits);
    }
    int succeeded = 0;
    QObject::connect(&downloader, &DownloadManager::updateTotalProgress,
                     [&succeeded](int n) { succeeded = n; });
    QObject::connect(&downloader, &DownloadManager::activateStartButton, &app,
                     &QCoreApplication::quit);

    const long idleKb = statusKb("VmRSS");
    // Start the peak from here, so that it covers the transfers only.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
    clearRefs.close();

    QElapsedTimer timer;
    timer.start();
    if (qtOnly)
        QTimer::singleShot(0, [&] { fetchWithQtOnly(network, urls, succeeded); });
    else
        downloader.append(urls);
    app.exec();
    const qint64 elapsedMs = timer.elapsed();

    QFile report(args.at(3));
    if (!report.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 2;
    QTextStream(&report) << "elapsed_ms " << elapsedMs << "\nidle_rss_kb " << idleKb
                         << "\npeak_rss_kb " << statusKb("VmHWM") << "\nsucceeded " << succeeded
                         << "\nentries " << urls.size() << "\n";
    return succeeded == urls.size() ? 0 : 1;
}
