// main() of a test executable that holds several test classes: the first
// argument names the class; everything after it goes to QtTest as usual
// (test functions, -o, -v2 ...).
#include "tests/support/testregistry.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QStringList>

#include <cstdio>
#include <vector>

#ifdef PATCHER_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

namespace {

struct TestClass
{
    TestRegistry::Preparer prepare = nullptr;
    TestRegistry::Runner run = nullptr;
};

QMap<QByteArray, TestClass> &classes()
{
    static QMap<QByteArray, TestClass> registered;
    return registered;
}

int usage(const char *program)
{
    std::fprintf(stderr, "usage: %s CLASS [QtTest options and functions]\nclasses:\n", program);
    for (auto it = classes().cbegin(); it != classes().cend(); ++it)
        std::fprintf(stderr, "  %s\n", it.key().constData());
    return 2;
}

} // namespace

bool TestRegistry::add(const char *className, Preparer prepare, Runner run)
{
    classes().insert(className, TestClass{prepare, run});
    return true;
}

int TestRegistry::exec(QObject *testObject, int argc, char **argv)
{
    const QList<QByteArray> skipped = qgetenv("PATCHER_TEST_SKIP").split(' ');
    if (skipped == QList<QByteArray>{QByteArray()})
        return QTest::qExec(testObject, argc, argv);
    // QtTest runs the functions named on its command line: every test
    // function (a private slot without arguments) but the skipped ones.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QMetaObject *meta = testObject->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
            method.parameterCount() != 0 || name.endsWith("_data") || name == "initTestCase" ||
            name == "cleanupTestCase" || name == "init" || name == "cleanup" ||
            skipped.contains(name))
            continue;
        arguments << QString::fromLatin1(name);
    }
    return QTest::qExec(testObject, arguments);
}

int main(int argc, char **argv)
{
    if (argc < 2 || !classes().contains(argv[1]))
        return usage(argv[0]);
    const TestClass testClass = classes().value(argv[1]);

    // QtTest sees the program name and what follows the class.
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    // As QTEST_MAIN and QTEST_GUILESS_MAIN prepare the application.
    testClass.prepare();
#ifdef PATCHER_TEST_GUI
    QApplication app(count, args.data());
    app.setAttribute(Qt::AA_Use96Dpi, true);
#else
    QCoreApplication app(count, args.data());
#endif
    return testClass.run(count, args.data());
}
