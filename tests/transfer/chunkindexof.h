/*
 * Builds in memory the chunk index of given bytes, as a structure or serialized, so that tests can
 * serve one without running the program.
 */
#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>

#include "verify/chunker.h"
#include "verify/chunkindex.h"

// The chunk index that `corvan2-patchkit make` publishes for these bytes.
inline ChunkIndex chunkIndexOf(const QByteArray &data, const ChunkParameters &parameters = {})
{
    ChunkIndex index;
    index.parameters = parameters;
    index.fileSize = std::uint64_t(data.size());
    // The callback writes into index, so finish() has to come before index is returned.
    Chunker chunker(parameters, [&index](const Chunk &chunk) { index.chunks.push_back(chunk); });
    chunker.add(data.constData(), std::size_t(data.size()));
    chunker.finish();
    // The digest covers the whole file and is 32 bytes long, all copied into fileDigest.
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    std::copy(digest.begin(), digest.end(), index.fileDigest.begin());
    return index;
}

inline QByteArray chunkIndexBytesOf(const QByteArray &data, const ChunkParameters &parameters = {})
{
    return QByteArray::fromStdString(chunkIndexOf(data, parameters).serialize());
}
