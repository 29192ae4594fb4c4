/*
 * Turns a directory tree into patch lists, chunk indexes and, with a signer, a signature. make()
 * scans the tree, builds one hash job per file, and sorts the results into listed and unreadable
 * files; refused paths or unreadable files end the run before anything is written. Writing then
 * follows a fixed order: writeIndexes(), the lists with their signature, and removeStaleIndexes()
 * last. The jobs, digests, chunk vectors and scanned files share one index i, so they must stay in
 * the same order.
 */
#include "tools/listmaker.h"

#include <set>
#include <system_error>
#include <utility>

#include "tools/listsigner.h"
#include "tools/listwriter.h"
#include "tools/pathtext.h"
#include "tools/progressbar.h"
#include "tools/treescanner.h"
#include "verify/chunkindex.h"
#include "verify/sha256stream.h"

namespace {

// The digest arrives as hex text and is stored as bytes, two digits for each: "2f" at position 2 *
// i becomes 47. The text must therefore hold at least twice as many digits as fileDigest has
// bytes, or std::stoi() or substr() throws.
ChunkIndex indexOf(const ChunkParameters &parameters, std::uint64_t size,
                   const std::string &digestText, std::vector<Chunk> chunks)
{
    ChunkIndex index;
    index.parameters = parameters;
    index.fileSize = size;
    for (std::size_t i = 0; i < index.fileDigest.size(); ++i)
        index.fileDigest[i] =
            static_cast<unsigned char>(std::stoi(digestText.substr(2 * i, 2), nullptr, 16));
    index.chunks = std::move(chunks);
    return index;
}

std::string digestTextOf(const ChunkIndex &index)
{
    return Sha256Stream::hexText(index.fileDigest.data());
}

} // namespace

ListMaker::ListMaker(std::filesystem::path root, ExclusionFilter filter, ParallelHasher hasher)
    : root(std::move(root))
    , filter(std::move(filter))
    , hasher(std::move(hasher))
{
    // The parameter hides the member and has just been moved from, so the setting must go through
    // this->. One unreadable file already rules out writing, so hashing on would be wasted work.
    this->hasher.setStopOnUnreadable(true);
}

// Only the pointer is kept: the signer must stay alive until make() has returned. A null signer
// means that no signature is made.
void ListMaker::signWith(const ListSigner *signer, std::uint64_t serial,
                         std::optional<std::uint64_t> expiry)
{
    this->signer = signer;
    this->serial = serial;
    this->expiry = expiry;
}

MakeReport ListMaker::make(ProgressBar *progress) const
{
    MakeReport report;
    TreeScan scan = TreeScanner(root, filter).scan();
    if (!scan.error.empty()) {
        report.error = std::move(scan.error);
        return report;
    }
    report.codePageWarnings = std::move(scan.codePageWarnings);
    report.longNames = std::move(scan.longNames);
    if (!scan.refused.empty()) {
        // Hashing a large tree only to throw the digests away helps nobody.
        report.refused = std::move(scan.refused);
        return report;
    }

    // The standard chunking: indexes carry it, so it may change later.
    const ChunkParameters chunking;
    // Sized once, before the jobs take pointers to its elements; growing it later would leave
    // those pointers dangling. The same goes for chunking, which must outlive hash().
    std::vector<std::vector<Chunk>> chunks(scan.files.size());
    std::vector<HashJob> jobs;
    jobs.reserve(scan.files.size());
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        const ScannedFile &file = scan.files[i];
        // The limit itself counts: with 8388608, a file of 8388608 bytes gets an index and one of
        // 8388607 does not.
        const bool indexed = chunkMinSize != 0 && file.size >= chunkMinSize;
        jobs.push_back({file.location, file.size, indexed ? &chunking : nullptr,
                        indexed ? &chunks[i] : nullptr});
        report.bytes += file.size;
    }
    std::vector<FileDigestResult> digests;
    if (progress) {
        progress->start(report.bytes, jobs.size());
        digests = hasher.hash(jobs, [progress](std::uint64_t bytes, std::size_t files) {
            progress->update(bytes, files);
        });
        progress->finish();
    } else {
        digests = hasher.hash(jobs);
    }

    std::vector<ListedFile> listed;
    std::vector<ChunkIndex> indexes;
    listed.reserve(scan.files.size());
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        switch (digests[i].outcome) {
        case DigestOutcome::Complete:
            listed.push_back({scan.files[i].path, digests[i].digest});
            // A job has a chunking exactly when the file was picked for an index above, so this
            // needs no second look at the size.
            if (jobs[i].chunking)
                indexes.push_back(
                    indexOf(chunking, scan.files[i].size, digests[i].digest, std::move(chunks[i])));
            break;
        case DigestOutcome::Unreadable:
            report.unreadable.push_back(scan.files[i].path);
            break;
        case DigestOutcome::Stopped:
            break; // cut short by an unreadable file, which is reported
        }
    }
    // The listed files are incomplete here, and a list made from them would leave out files that
    // are in the directory.
    if (!report.unreadable.empty())
        return report;

    std::string signatureText;
    if (signer) {
        // Over the very texts that the writer puts on disk.
        ListSignature signature;
        // ListWriter::write() builds its texts again from the same listed files and folders. Both
        // passes go through the same functions, which sort, so the signed bytes equal the written
        // ones.
        if (!signer->sign(serial, expiry, ListWriter::patchListText(listed),
                          ListWriter::folderListText(scan.folders), &signature, &report.error))
            return report;
        signatureText = signature.text();
    }
    // Indexes first: a list must not name a digest whose index is still to
    // come (a player would fetch that file whole).
    if (!writeIndexes(indexes, &report))
        return report;
    if (!ListWriter(root).write(listed, scan.folders, &report.error,
                                signer ? &signatureText : nullptr))
        return report;
    // Only after the new lists are in place: until then the old lists are still on offer, and they
    // may name digests whose indexes would be removed here.
    if (!removeStaleIndexes(indexes, &report))
        return report;
    if (signer) {
        report.signedSerial = serial;
        report.signedExpiry = expiry;
    }
    report.written = true;
    report.files = listed.size();
    report.folders = scan.folders.size();
    return report;
}

// Without indexes the folder is not even created. Each index is put in place by its own rename, so
// a failure midway leaves the earlier ones there while the lists are still the old ones.
bool ListMaker::writeIndexes(const std::vector<ChunkIndex> &indexes, MakeReport *report) const
{
    if (indexes.empty())
        return true;
    std::error_code error;
    // A folder that already exists is no error: create_directory() then returns false and leaves
    // the error code clear.
    std::filesystem::create_directory(root / ChunkIndex::folderName, error);
    if (error) {
        report->error =
            "cannot create " + pathText(root / ChunkIndex::folderName) + ": " + error.message();
        return false;
    }
    for (const ChunkIndex &index : indexes) {
        if (!ListWriter::replaceFile(root, ChunkIndex::pathFor(digestTextOf(index)),
                                     index.serialize(), &report->error))
            return false;
        ++report->chunkIndexes;
    }
    return true;
}

bool ListMaker::removeStaleIndexes(const std::vector<ChunkIndex> &indexes, MakeReport *report) const
{
    // File names are derived from content digests, so large files with equal content share one
    // entry.
    std::set<std::string> needed;
    for (const ChunkIndex &index : indexes)
        needed.insert(digestTextOf(index) + ChunkIndex::suffix);
    const std::filesystem::path folder = root / ChunkIndex::folderName;
    std::error_code error;
    // symlink_status() does not follow links, so a link under the folder's name is left alone and
    // nothing behind it is removed. A folder that does not exist ends here as well, with success.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)))
        return true;
    // Collected first and removed afterwards, because it is unspecified whether an iterator sees
    // changes made to the directory while it runs.
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // Our own left-overs too: a temporary file of an interrupted make.
        const std::string name = pathText(it->path().filename());
        if (needed.count(name) == 0)
            stale.push_back(it->path());
    }
    for (const std::filesystem::path &path : stale) {
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) &&
            !std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
            continue; // a folder someone put there is not ours to remove
        if (std::filesystem::remove(path, error))
            ++report->staleChunkIndexes;
    }
    if (error) {
        report->error = "cannot clean up " + pathText(folder) + ": " + error.message();
        return false;
    }
    return true;
}
