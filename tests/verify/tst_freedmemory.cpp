#include <QFile>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/testregistry.h"
#include "verify/freedmemory.h"

namespace {

// The resident size in bytes, from the kernel's own count.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

} // namespace

class tst_freedmemory : public QObject
{
    Q_OBJECT

private slots:
    // What a huge list leaves behind: many small blocks freed around a few
    // that stay, so that no free space lies at the heap's end where the
    // allocator trims by itself.
    void givesBackFreedPagesBetweenLiveBlocks()
    {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("only glibc's own allocator keeps freed pages");
#endif
        if (residentBytes() < 0)
            QSKIP("no /proc/self/statm");
        constexpr std::size_t blockSize = 4000;   // beyond the per-thread caches
        constexpr std::size_t blocks = 12 * 1024; // about 47 MiB
        std::vector<std::unique_ptr<char[]>> kept;
        std::vector<std::unique_ptr<char[]>> freed;
        for (std::size_t i = 0; i < blocks; ++i) {
            auto block = std::make_unique<char[]>(blockSize); // zeroed: resident
            (i % 16 == 0 ? kept : freed).push_back(std::move(block));
        }
        freed.clear();
        const qint64 before = residentBytes();
        FreedMemory::giveBack();
        const qint64 after = residentBytes();
        // About 44 MiB lie free in holes of 60 KB; most of their pages go.
        QVERIFY2(before - after > 24 * 1024 * 1024,
                 qPrintable(QStringLiteral("resident %1 KiB before, %2 KiB after")
                                .arg(before / 1024)
                                .arg(after / 1024)));
    }
};

PATCHER_TEST_CLASS(tst_freedmemory)
#include "tst_freedmemory.moc"
