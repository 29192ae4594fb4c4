#include "tools/exclusionfilter.h"

#include "files/replacementfile.h"
#include "tools/globpattern.h"
#include "verify/chunkindex.h"
#include "verify/digestcache.h"
#include "verify/installedserial.h"
#include "verify/listsignature.h"

namespace {

// The patcher's lock (QLockFile) in the installation.
constexpr std::string_view lockFileName = "Corvan2 - Autopatcher.lock";

// What a patcher leaves in a game directory that was once an installation:
// its digest cache and its lock at the top, and beside any file the
// temporary download (with its resume note) that a quit left behind, under
// the names of this version or of the ones before.
bool isPatcherFile(std::string_view baseName, bool atTop)
{
    if (ReplacementFile::isTemporaryName(baseName))
        return true;
    return atTop && (baseName == DigestCache::fileName || baseName == lockFileName);
}

} // namespace

void ExclusionFilter::addPattern(const std::string &pattern)
{
    operatorPatterns.push_back(pattern);
}

bool ExclusionFilter::isExcluded(std::string_view relativePath, std::string_view baseName) const
{
    const bool atTop = relativePath == baseName;
    // The patcher downloads the lists and their signature into the
    // installation's top folder and deletes them after each run: listed, they
    // would be fetched every time. The serial record is the installation's own.
    // Chunk indexes are fetched only by a patcher that patches a big file.
    if (atTop &&
        (baseName == "patchlist.txt" || baseName == "folders.txt" ||
         baseName == ChunkIndex::folderName || baseName == ListSignature::fileName ||
         baseName == InstalledSerial::fileName || baseName == InstalledSerial::copyFileName ||
         baseName.compare(0, std::string_view(temporaryPrefix()).size(), temporaryPrefix()) == 0))
        return true;
    if (isPatcherFile(baseName, atTop))
        return true;
    for (const std::string &pattern : operatorPatterns) {
        if (globMatches(pattern, relativePath) || globMatches(pattern, baseName))
            return true;
    }
    return false;
}
