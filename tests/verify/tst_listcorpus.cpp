/*
 * Lists the corpus directory into one data row per file, then reads each file as raw bytes and
 * hands them to checkListInvariants(). The text it returns is empty on success and otherwise
 * becomes the failure message.
 */
#include <QDir>
#include <QFile>
#include <QtTest>

#include "listinvariants.h"
#include "tests/support/testregistry.h"
// Every input of the fuzz corpus, seeds and inputs that once broke a reader,
// checked in the normal test run.
class tst_listcorpus : public QObject
{
    Q_OBJECT

private slots:
    void corpus_data()
    {
        QTest::addColumn<QString>("fileName");
        const QDir corpus(QStringLiteral(PROJECT_SOURCE_DIR "/tests/data/fuzz-lists"));
        const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
        // entryList() is empty for a missing directory too, so a wrong PROJECT_SOURCE_DIR fails
        // here by name instead of leaving corpus() without rows.
        QVERIFY2(!names.isEmpty(), "the fuzz corpus is missing");
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << corpus.filePath(name);
    }

    void corpus()
    {
        QFETCH(QString, fileName);
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const std::string problem =
            checkListInvariants(std::string_view(text.constData(), std::size_t(text.size())));
        QVERIFY2(problem.empty(), problem.c_str());
    }
};

PATCHER_TEST_CLASS(tst_listcorpus)
#include "tst_listcorpus.moc"
