#pragma once

#include <functional>
#include <memory>

#include "verify/sha256stream.h"

class QObject;
class QThreadPool;
class ReplacementFile;

/// Hashes the part an earlier try kept, on a pool thread, and hands the
/// digest back on the thread of a context object. The task may outlive the
/// hasher and its context: it reaches them only while both are alive.
class PartHasher
{
public:
    // read is false when the part could not be read whole.
    using Done = std::function<void(const Sha256Stream &partial, bool read)>;

    PartHasher(QThreadPool *pool, std::shared_ptr<ReplacementFile> part, QObject *context,
               Done done);
    ~PartHasher();
    PartHasher(const PartHasher &) = delete;
    PartHasher &operator=(const PartHasher &) = delete;

    // The task stops at its next block and reports nothing.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
