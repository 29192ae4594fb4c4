#include <QtTest>

#include "tests/support/consolecapture.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testregistry.h"
#include "tests/transfer/transfertestsupport.h"

// A file beyond 2 GiB: sizes and progress counts need all 64 bits, and the
// body must go to disk as it arrives. Costs about 2.1 GiB of disk for the
// run; labelled "large".
class tst_largedownload : public QObject
{
    Q_OBJECT

private slots:
    void beyondTwoGiB();
    void cleanup();
};

void tst_largedownload::beyondTwoGiB()
{
    const qint64 size = (qint64(1) << 31) + 1024 * 1024 + 5;
    NginxServer nginx;
    // Sparse on the server's side: only the client's copy takes disk space.
    QVERIFY(nginx.writeSparseFile("huge.bin", size));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QByteArray zeros(1024 * 1024, '\0');
    for (qint64 left = size; left > 0; left -= zeros.size())
        hash.addData(zeros.left(int(qMin<qint64>(left, zeros.size()))));
    QVERIFY(writeTestFile("patchlist.txt", "huge.bin " + hash.result().toHex() + "\n"));

    DownloadManager downloader(nginx.baseUrl(), nullptr);
    SignalLog log;
    log.watch(&downloader);
    ConsoleCapture console;
    downloader.append({nginx.baseUrl() + "huge.bin"});
    const bool drained = log.waitFor("start", 1, 600000);
    console.stop();
    QVERIFY(drained);
    QCOMPARE(console.err(), QByteArray());
    QCOMPARE(console.out(),
             "Downloading " + nginx.baseUrl().toUtf8() + "huge.bin...\nSucceeded.\n");
    QCOMPARE(QFileInfo("huge.bin").size(), size);
    QCOMPARE(log.lastReceived, size);
    QCOMPARE(log.lastTotal, size);
    QCOMPARE(log.milestones(), QStringList({"label(huge.bin)", "total(1)", "finished",
                                            "label(Finished)", "end(100,100)", "start"}));
}

void tst_largedownload::cleanup()
{
    QFile::remove("huge.bin");
}

PATCHER_TEST_CLASS(tst_largedownload)
#include "tst_largedownload.moc"
