#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <functional>

#include "app/mainwindow.h"
#include "files/replacementfile.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testfiles.h"
#include "transfer/downloadfile.h"
#include "transfer/transferjob.h"

// The loopback server that the end-to-end builds have compiled in.
constexpr quint16 e2ePort = E2E_PORT;
inline QString e2eBaseUrl()
{
    return QStringLiteral(E2E_URL);
}

// Where the patcher keeps the part of a listed file while it downloads it.
inline QString partPathIn(const QString &installation, const char *listedPath)
{
    return installation + QLatin1Char('/') +
           QString::fromStdString(ReplacementFile::temporaryPathFor(listedPath));
}

// The installation as the player has it: the lock file, which a window still
// open or a patcher ended by a signal leaves, is the only thing a stopped run
// may add.
inline QMap<QString, QByteArray> installationSnapshot(const QString &installation)
{
    QMap<QString, QByteArray> entries = folderSnapshot(installation);
    entries.remove(installation + QStringLiteral("/Corvan2 - Autopatcher.lock"));
    return entries;
}

// The error state's start button: RETRY, enabled, named for screen readers.
// Empty when it is so; otherwise what differs.
inline QString retryOfferProblem(const QWidget *window)
{
    const auto *start = window->findChild<QPushButton *>(QStringLiteral("startGame"));
    const QString sheet = QStringLiteral(
        "QPushButton#startGame{border-image:url(:/noprefix/btn_retry_up.png);}"
        "QPushButton#startGame:hover{border-image:url(:/noprefix/btn_retry_on.png);}");
    if (!start->isEnabled())
        return QStringLiteral("the start button is disabled");
    if (start->styleSheet() != sheet)
        return QStringLiteral("the start button's sheet is ") + start->styleSheet();
    if (start->accessibleName() != QLatin1String("Try again"))
        return QStringLiteral("the start button is named ") + start->accessibleName();
    return QString();
}

/// A sample game served by nginx at the compiled-in end-to-end address
/// (folder "e2e" under the document root), and installation folders to patch.
class PatchRunFixture
{
public:
    explicit PatchRunFixture(const QString &extraLocations = QString())
        : server(optionsFor(extraLocations))
    {}

    // Writes the sample game and starts nginx; errorString() says what failed.
    bool start()
    {
        if (!generate())
            return false;
        if (!server.start()) {
            failure = server.errorString();
            return false;
        }
        return true;
    }

    // Writes the sample game afresh, lists included.
    bool generate(int bigMib = 2)
    {
        QProcess generator;
        generator.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(PROJECT_SOURCE_DIR "/scripts/make-sample-game"), gameRoot(),
                         QStringLiteral("--big-mib"), QString::number(bigMib)});
        if (!generator.waitForFinished(60000) || generator.exitCode() != 0) {
            failure = QString::fromLocal8Bit(generator.readAllStandardError());
            return false;
        }
        return true;
    }

    QString errorString() const { return failure; }
    QString gameRoot() const { return server.documentRoot() + QStringLiteral("/e2e"); }
    QString served(const QString &path) const { return gameRoot() + QLatin1Char('/') + path; }

    QStringList listedPaths() const
    {
        QStringList paths;
        QFile list(served(QStringLiteral("patchlist.txt")));
        if (!list.open(QIODevice::ReadOnly))
            return paths;
        for (const QByteArray &line : list.readAll().split('\n')) {
            if (!line.isEmpty())
                paths << QString::fromUtf8(line.split(' ').first());
        }
        return paths;
    }

    // A new installation folder holding a copy of the whole served game
    // (without the lists): an installation that is up to date.
    QString upToDateInstallation(const QString &name) const
    {
        const QString root = QDir::current().absoluteFilePath(name);
        for (const QString &path : listedPaths()) {
            const QString target = root + QLatin1Char('/') + path;
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(served(path), target); // keeps the programs' execute bits
        }
        return root;
    }

    // Adds a line to the served patch list, e.g. for a file the server lacks.
    bool appendListLine(const QByteArray &line) const
    {
        QFile list(served(QStringLiteral("patchlist.txt")));
        return list.open(QIODevice::Append) && list.write(line + '\n') > 0;
    }

    NginxServer server;

private:
    static NginxServer::Options optionsFor(const QString &extraLocations)
    {
        NginxServer::Options options;
        options.port = e2ePort;
        options.extraLocations = extraLocations;
        return options;
    }

    QString failure;
};

// Whether target shows the end of its run: "Finished!" or one sentence
// (the activity's "Preparing..." is none).
inline bool showsAnEnding(const MainWindow *target)
{
    const QString shown = target->findChild<QLabel *>(QStringLiteral("nameLabel"))->text();
    return shown == QLatin1String("Finished!") ||
           (shown.endsWith(QLatin1Char('.')) && !shown.endsWith(QLatin1String("...")));
}

// Whether anything of target's run can still report: a transfer lives
// from its start until it is reported (its tries and pauses included),
// the worker while it hashes.
inline bool runIsQuiet(const MainWindow *target)
{
    if (!target->findChildren<TransferJob *>().isEmpty())
        return false;
    for (const QThread *thread : target->findChildren<QThread *>()) {
        if (thread->isRunning())
            return false;
    }
    return true;
}

// Waits until the run has reached its end (ended()) and nothing of it is
// left that could still print or change the window, also after the
// events it posted last; false when that takes longer than timeoutMs.
inline bool waitUntilTheRunRests(const MainWindow *target, const std::function<bool()> &ended,
                                 int timeoutMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    do {
        if (!QTest::qWaitFor([&] { return ended() && runIsQuiet(target); },
                             int(qMax<qint64>(0, timeoutMs - clock.elapsed()))))
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (ended() && runIsQuiet(target))
            return true;
    } while (clock.elapsed() < timeoutMs);
    return false;
}

/// The window as a player sees it, one per test function: the test classes
/// that drive the real window derive from this and call keepTestRoot() in
/// initTestCase(), backToTestRoot() in init() and endTestFunction() in
/// cleanup().
class PatchWindowTest : public QObject
{
protected:
    // Time-outs and pauses of the list downloader: the product's, or short
    // enough for a test (a silent server fails the list within 300 ms).
    enum class ListLimits { Real, Short };

    static constexpr int runTimeoutMs = 120000;

    void keepTestRoot() { testRoot = QDir::currentPath(); }
    void backToTestRoot() const { QDir::setCurrent(testRoot); }
    void endTestFunction()
    {
        delete window;
        window = nullptr;
        QDir::setCurrent(testRoot);
    }

    // A window started from installation (made when missing), as the player
    // starts the patcher there; the caller owns it.
    static MainWindow *openWindowIn(const QString &installation,
                                    ListLimits limits = ListLimits::Real)
    {
        QDir().mkpath(installation);
        QDir::setCurrent(installation);
        auto *opened = new MainWindow;
        if (limits == ListLimits::Short)
            shortenListLimits(opened);
        opened->show();
        return opened;
    }

    // For the run that target has just made: its first transfer waits for the
    // event loop, so this holds from its first try on. False when the run
    // has no list downloader (it stopped before its lists).
    static bool shortenListLimits(MainWindow *target)
    {
        auto *lists = target->findChild<DownloadFile *>();
        if (!lists)
            return false;
        DownloadQueue::Limits limits = DownloadFile::defaultLimits();
        limits.stallTimeoutMs = 300;
        limits.retryDelayMs = 10;
        limits.sizeCap = 1024 * 1024;
        lists->setLimits(limits);
        return true;
    }

    template <typename T = QWidget> T *child(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    QString text(const char *name) const { return child<QLabel>(name)->text(); }
    bool startEnabled() const { return child<QPushButton>("startGame")->isEnabled(); }

    // The window under test, closed after each test function.
    MainWindow *window = nullptr;
    // The test's temporary directory, where each test function starts.
    QString testRoot;
};
