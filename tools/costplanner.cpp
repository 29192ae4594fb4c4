/*
 * Prices an update by comparing the digests in two patchlist.txt files and taking the sizes from
 * the new folder. plan() charges the lists first, then walks the new list: equal digests cost
 * nothing, files the old list lacks are fetched whole, and changed ones go to planChangedFile(),
 * which may replace the whole fetch with ranges. The cost structs hold raw figures, and their
 * totals are summed anew on each call. After a false return the PatchCost is only partly filled
 * and the reason is in error.
 */
#include "tools/costplanner.h"

#include <atomic>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "verify/chunkindex.h"
#include "verify/deltaplan.h"
#include "verify/filechunks.h"
#include "verify/listreader.h"
#include "verify/listsignature.h"
#include "verify/patchlist.h"
#include "verify/sha256stream.h"

namespace {

// The lists a run fetches, in its order; the signature only where there is
// one, as only a build with a key asks for it.
const char *const listNames[] = {"patchlist.txt", "folders.txt"};

bool fileSize(const std::string &path, std::uint64_t *size)
{
    std::error_code failed;
    // The error_code overload reports a missing file by return value instead of throwing; *size
    // then keeps its old value.
    const std::uintmax_t found = std::filesystem::file_size(path, failed);
    if (failed)
        return false;
    *size = found;
    return true;
}

// The patcher builds from an installed file only when it is a regular file,
// not through a link, of at least the threshold.
bool worthAScan(const std::string &path, std::uint64_t *size)
{
    std::error_code failed;
    // symlink_status looks at the link itself. file_size would follow it, so this test has to come
    // first.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, failed);
    return !failed && std::filesystem::is_regular_file(status) && fileSize(path, size) &&
           *size >= CostPlanner::minimumOldSize;
}

// The patcher's reasons to refuse an index, in its order; empty: accepted.
std::string refusalOf(const std::string &bytes, const std::string &digest, std::uint64_t oldSize,
                      ChunkIndex *index)
{
    // The limit follows from the installed size alone, so an oversized index is turned away before
    // any of it is parsed.
    const std::int64_t claim = ChunkIndex::largestClaim(std::int64_t(oldSize));
    if (std::int64_t(bytes.size()) > ChunkIndex::arrivalCap(claim))
        return "the chunk index is larger than the patcher takes";
    std::string error;
    if (!ChunkIndex::parse(bytes, index, &error))
        return "the chunk index is damaged: " + error;
    // A comparison of text: the list's digest must be spelled exactly as hexText writes it.
    if (Sha256Stream::hexText(index->fileDigest.data()) != digest)
        return "the chunk index names another file";
    if (std::int64_t(bytes.size()) > ChunkIndex::sizeCap(std::int64_t(index->fileSize)))
        return "the chunk index is too large";
    if (index->parameters.maxSize > ChunkIndex::largestChunk)
        return "the chunk index allows chunks over 16 MiB";
    if (std::int64_t(index->fileSize) > claim)
        return "the new file is more than twice the installed one and 64 MiB";
    return std::string();
}

} // namespace

std::uint64_t FileCost::bytes() const
{
    // Index bytes count for a whole fetch too: a 100 MiB file whose 1 MiB index was refused costs
    // 101 MiB.
    return indexBytes + (way == Way::ChangedBytes ? rangeBytes : size);
}

std::size_t FileCost::requests() const
{
    // An index that was asked for but is missing still costs its request, so such a file takes two
    // requests and no index bytes.
    return (indexAsked ? 1 : 0) + (way == Way::ChangedBytes ? ranges : 1);
}

std::uint64_t PatchCost::totalBytes() const
{
    std::uint64_t total = listBytes;
    for (const FileCost &file : files)
        total += file.bytes();
    return total;
}

std::size_t PatchCost::totalRequests() const
{
    std::size_t total = lists.size();
    for (const FileCost &file : files)
        total += file.requests();
    return total;
}

double PatchCost::secondsAt(double megabitsPerSecond) const
{
    // Megabits are decimal here: 12,500,000 bytes are 100,000,000 bits, which take 10 s at 10
    // Mbit/s.
    return double(totalBytes()) * 8.0 / (megabitsPerSecond * 1e6);
}

CostPlanner::CostPlanner(std::string oldDirectory, std::string newDirectory)
    : oldDirectory(std::move(oldDirectory))
    , newDirectory(std::move(newDirectory))
{}

std::string CostPlanner::oldPath(const std::string &localPath) const
{
    return oldDirectory + '/' + localPath;
}

std::string CostPlanner::newPath(const std::string &relativePath) const
{
    return newDirectory + '/' + relativePath;
}

bool CostPlanner::plan(PatchCost *cost)
{
    *cost = PatchCost();
    std::string oldText;
    std::string newText;
    std::string why;
    if (!ListReader::readWholeFile(oldPath("patchlist.txt"), &oldText, &why)) {
        error = "cannot read " + oldPath("patchlist.txt") + ": " + why + " (run 'make' there)";
        return false;
    }
    if (!ListReader::readWholeFile(newPath("patchlist.txt"), &newText, &why)) {
        error = "cannot read " + newPath("patchlist.txt") + ": " + why + " (run 'make' there)";
        return false;
    }
    const PatchList oldList = PatchList::parse(oldText);
    const PatchList newList = PatchList::parse(newText);

    for (const char *name : listNames) {
        std::uint64_t size = 0;
        if (!fileSize(newPath(name), &size)) {
            error = "cannot read " + newPath(name) + " (run 'make' there)";
            return false;
        }
        cost->lists.push_back(name);
        cost->listBytes += size;
    }
    std::uint64_t signatureSize = 0;
    // Unlike the two lists above, a signature that cannot be sized is no error; it is left out of
    // the names, bytes and requests.
    if (fileSize(newPath(ListSignature::fileName), &signatureSize)) {
        cost->lists.push_back(ListSignature::fileName);
        cost->listBytes += signatureSize;
    }

    for (const PatchListEntry &entry : newList.entries()) {
        // Null when the old list lacks the path. The lists alone decide what changed; installed
        // files are not hashed here.
        const std::string *installed = oldList.digestFor(entry.localPath);
        if (installed && *installed == entry.digest) {
            ++cost->unchanged;
            continue;
        }
        FileCost file;
        file.path = entry.localPath;
        if (!fileSize(newPath(entry.localPath), &file.size)) {
            error = "cannot read " + newPath(entry.localPath) + ", listed in its patchlist.txt";
            return false;
        }
        // Whole is the starting assumption for a changed file; planChangedFile() overwrites it
        // only when ranges pay off.
        file.way = installed ? FileCost::Way::Whole : FileCost::Way::New;
        if (installed && !planChangedFile(&file, entry.digest))
            return false;
        cost->files.push_back(std::move(file));
    }
    for (const PatchListEntry &entry : oldList.entries())
        if (!newList.digestFor(entry.localPath))
            cost->removed.push_back(entry.localPath);
    return true;
}

// Returns false only when the old file cannot be scanned to its end. Each other early exit returns
// true and leaves the file as a whole fetch, with whyWhole set once an index was asked for.
bool CostPlanner::planChangedFile(FileCost *file, const std::string &newDigest)
{
    std::uint64_t oldSize = 0;
    if (!worthAScan(oldPath(file->path), &oldSize))
        return true;

    // The patcher asks for the index of every such file; without one the
    // server answers 404 and the file comes whole.
    file->indexAsked = true;
    const std::string indexPath = newPath(ChunkIndex::pathFor(newDigest));
    std::string indexBytes;
    std::string why;
    if (!ListReader::readWholeFile(indexPath, &indexBytes, &why)) {
        file->whyWhole = "no chunk index";
        return true;
    }
    // Set before the index is judged, because a refused index has been downloaded all the same.
    file->indexBytes = indexBytes.size();
    ChunkIndex index;
    const std::string refusal = refusalOf(indexBytes, newDigest, oldSize, &index);
    // The parsed index is enough from here on, so the raw bytes are given up before the long scan
    // of the old file.
    indexBytes.clear();
    indexBytes.shrink_to_fit();
    if (!refusal.empty()) {
        file->whyWhole = refusal;
        return true;
    }

    // Where the old file holds each chunk of the index, cut as the patcher's
    // scan cuts it; the plan is then the patcher's own.
    std::unordered_map<ChunkDigest, std::vector<std::size_t>, ChunkDigestHash> byDigest;
    // Identical chunks share a digest, so each digest maps to all its positions, in ascending
    // order.
    for (std::size_t i = 0; i < index.chunks.size(); ++i)
        byDigest[index.chunks[i].digest].push_back(i);
    // Each chunk starts as one to download; the scan replaces the mark with an offset in the old
    // file.
    std::vector<std::uint64_t> foundAt(index.chunks.size(), DeltaPlan::fetched);
    const FileChunks scan = chunkFileExpecting(
        oldPath(file->path).c_str(), index.parameters, index.chunks, {},
        [&](const Chunk &chunk, const char *) -> std::size_t {
            const auto found = byDigest.find(chunk.digest);
            if (found == byDigest.end())
                return index.chunks.size();
            // One old chunk can serve several positions. With a digest at positions 2 and 5, both
            // get this offset if the lengths agree, and a later match does not replace it.
            for (const std::size_t i : found->second)
                if (index.chunks[i].length == chunk.length && foundAt[i] == DeltaPlan::fetched)
                    foundAt[i] = chunk.offset;
            // The position after the chunk's first one: 3 for a digest at 2 and 5. For the last
            // chunk this equals index.chunks.size(), the same value as for an unknown digest.
            return found->second.front() + 1;
        },
        ChunkList::Skip);
    // A partial scan would make chunks look missing and inflate the price, so it fails the whole
    // plan.
    if (!scan.complete) {
        error = "cannot read " + oldPath(file->path);
        return false;
    }
    const DeltaPlan plan = planDeltaFrom(index, std::move(foundAt));
    if (!plan.worthIt) {
        file->whyWhole = "more than half of the file changed";
        return true;
    }
    file->way = FileCost::Way::ChangedBytes;
    file->rangeBytes = plan.fetchedBytes;
    file->ranges = plan.ranges.size();
    return true;
}
