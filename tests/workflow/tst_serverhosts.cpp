// The hosts of a run in the order they are asked, and what each is asked for.
#include <QtTest>

#include "tests/support/testregistry.h"
#include "workflow/serverhosts.h"

// Walks a ServerHosts from its first host to its last and checks at each stop which host is
// current, which ones remain and which list URLs belong to it. The rows of walk_data pair the base
// URLs as configured with the order expected once empty and repeated entries have dropped out. The
// compiled-in hosts are checked at their starting point.
class tst_serverhosts : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void compiledInStartsAtThePatchServer();
};

void tst_serverhosts::walk_data()
{
    QTest::addColumn<QStringList>("baseUrls");
    QTest::addColumn<QStringList>("order");
    const QString primary = QStringLiteral("http://primary/");
    const QString a = QStringLiteral("https://a.example.net/corvan2/");
    const QString b = QStringLiteral("https://b.example.org/corvan2/");
    QTest::newRow("patch server alone") << QStringList{primary} << QStringList{primary};
    QTest::newRow("two mirrors") << QStringList{primary, a, b} << QStringList{primary, a, b};
    // A host named twice would only fail twice.
    QTest::newRow("mirror named twice")
        << QStringList{primary, a, a, b} << QStringList{primary, a, b};
    // The primary host keeps its first place and loses its second entry, so one mirror remains.
    QTest::newRow("patch server as its own mirror")
        << QStringList{primary, primary, a} << QStringList{primary, a};
    QTest::newRow("empty entries")
        << QStringList{primary, QString(), a, QString()} << QStringList{primary, a};
}

void tst_serverhosts::walk()
{
    QFETCH(QStringList, baseUrls);
    QFETCH(QStringList, order);

    ServerHosts hosts(baseUrls);
    // Measured on the reduced order: the patch server alone gives 1 > 1, so no mirrors.
    QCOMPARE(hosts.hasMirrors(), order.size() > 1);
    for (int i = 0; i < order.size(); ++i) {
        const QString &host = order[i];
        QCOMPARE(hosts.current(), host);
        QCOMPARE(hosts.isPrimary(), i == 0);
        QCOMPARE(hosts.hasNext(), i + 1 < order.size());
        // Files: this host, then those after it, never one that failed.
        QCOMPARE(hosts.fromCurrent(), order.mid(i));
        QCOMPARE(hosts.listUrls(false),
                 (QStringList{host + "patchlist.txt", host + "folders.txt"}));
        QCOMPARE(hosts.listUrls(true), (QStringList{host + "patchlist.txt", host + "folders.txt",
                                                    host + "patchlist.sig"}));
        // This moves the object on for the next round, so it has to come last. With three hosts it
        // returns true, true, false.
        QCOMPARE(hosts.moveToNext(), i + 1 < order.size());
    }
    // Past the last host nothing moves.
    QCOMPARE(hosts.current(), order.last());
    QVERIFY(!hosts.moveToNext());
    QCOMPARE(hosts.current(), order.last());
}

void tst_serverhosts::compiledInStartsAtThePatchServer()
{
    const ServerHosts hosts = ServerHosts::compiledIn();
    QCOMPARE(hosts.current(), QStringLiteral(E2E_URL));
    QVERIFY(hosts.isPrimary());
    // The address the tests are built with is the sole host here, so there is nothing to move on
    // to.
    QVERIFY(!hosts.hasMirrors());
}

PATCHER_TEST_CLASS(tst_serverhosts)
#include "tst_serverhosts.moc"
