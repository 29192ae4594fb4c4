#pragma once

#include <QtTest>

// The test classes of one test executable, by class name. Each test source
// ends with PATCHER_TEST_CLASS(tst_Something) instead of QTEST_MAIN; the
// executable's main (testmain.cpp) runs the class named by its first argument,
// so CTest still runs every class in a process of its own.
namespace TestRegistry {
using Runner = int (*)(int argc, char **argv);
using Preparer = void (*)();
// prepare runs before the application object exists: the class's static
// initMain(), where it has one, as QTEST_MAIN would call it.
bool add(const char *className, Preparer prepare, Runner run);
// QTest::qExec, but for the test functions named in PATCHER_TEST_SKIP
// (blank-separated): CTest runs those apart (tests/CMakeLists.txt, SKIP).
int exec(QObject *testObject, int argc, char **argv);
} // namespace TestRegistry

// The names carry the class's, so that test sources compile together in one
// unity build (PATCHER_UNITY_TESTS).
#define PATCHER_TEST_CLASS(TestObject)                                                             \
    static int runTestClass_##TestObject(int argc, char **argv)                                    \
    {                                                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return TestRegistry::exec(&tc, argc, argv);                                                \
    }                                                                                              \
    static void prepareTestClass_##TestObject()                                                    \
    {                                                                                              \
        QTest::Internal::callInitMain<TestObject>();                                               \
    }                                                                                              \
    static const bool testClassRegistered_##TestObject =                                           \
        TestRegistry::add(#TestObject, prepareTestClass_##TestObject, runTestClass_##TestObject);
