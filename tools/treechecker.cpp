/*
 * Checks a patch tree on disk against its own patchlist.txt and folders.txt and gathers what is
 * wrong as CheckProblem values in a CheckReport. A scan of the tree comes first, and its failure
 * ends the check. The lists are then judged as raw text, by signature and line by line, and parsed
 * again into PatchList and FolderList for the comparison with the disk. Listed regular files
 * become hash jobs, and their chunk indexes are read before the hashing so that one read of a file
 * yields both digest and chunks. Other problems do not stop the check, so one run reports them
 * together. verifySignatureWith() has to come before check() for the signature to be looked at.
 */
#include "tools/treechecker.h"

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools/pathrules.h"
#include "tools/pathtext.h"
#include "tools/progressbar.h"
#include "tools/treescanner.h"
#include "verify/chunkindex.h"
#include "verify/folderlist.h"
#include "verify/listreader.h"
#include "verify/listsignature.h"
#include "verify/patchlist.h"
#include "verify/sha256stream.h"
#include "verify/urlpath.h"

namespace fs = std::filesystem;
using Kind = CheckProblem::Kind;

namespace {

// Digests are compared as plain text further on, so upper-case hex fails here just as a wrong
// length does.
bool isDigestText(std::string_view digest)
{
    if (digest.size() != 64)
        return false;
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// An empty line counts as blank. CR is in the set, so the empty lines of a list with CRLF endings
// are blank too; LF is not needed, since splitLines() has cut it off.
bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

std::string lineText(const char *list, std::size_t line)
{
    return std::string(list) + ": line " + std::to_string(line);
}

// The lines of a list as the patcher splits them; a final LF ends the last
// line and does not start another.
std::vector<std::string_view> splitLines(std::string_view text)
{
    // The views point into text, so they must not outlive it. "a\n\nb\n" gives "a", "" and "b":
    // the last LF moves start to 5, the size of the text, and the loop ends.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Without a final LF the rest of the text is the last line; start then moves one past the
        // size, which ends the loop as well.
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The patcher stops at the first line that lacks a field. That is harmless at
// the very end (trailing blank lines), a fault when anything follows or when
// the line itself holds a lonely field.
void checkListEnd(const char *list, std::string_view text, std::size_t linesRead,
                  std::vector<CheckProblem> &problems)
{
    const std::vector<std::string_view> lines = splitLines(text);
    if (linesRead >= lines.size())
        return;
    bool hidesMore = !isBlank(lines[linesRead]);
    for (std::size_t i = linesRead + 1; i < lines.size() && !hidesMore; ++i)
        hidesMore = !isBlank(lines[i]);
    if (hidesMore)
        problems.push_back({Kind::ListCutShort, lineText(list, linesRead + 1), ""});
}

// A folder as create_directories() would take it, "/" between levels.
std::string normalFolder(std::string folder)
{
    // Where the platform's separator is "/", fs::path takes a backslash as an ordinary character
    // of a name, so it has to be replaced before the path is normalised.
    for (char &c : folder) {
        if (c == '\\')
            c = '/';
    }
    // "a/./b/../c/" becomes "a/c/" here and "a/c" once the trailing slash is gone. The root
    // itself, "." or "/", ends as an empty string, which callers read as no folder.
    std::string normal = fs::path(folder).lexically_normal().generic_string();
    while (!normal.empty() && normal.back() == '/')
        normal.pop_back();
    return normal == "." ? std::string() : normal;
}

// Compares the stored chunks in order with those cut from the file during hashing. The counts must
// agree before the loop, because it uses one index for both vectors.
bool indexMatches(const ChunkIndex &index, std::uint64_t size, const std::vector<Chunk> &chunks)
{
    if (index.fileSize != size || index.chunks.size() != chunks.size())
        return false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (index.chunks[i].length != chunks[i].length ||
            index.chunks[i].digest != chunks[i].digest)
            return false;
    }
    return true;
}

} // namespace

// The meaning of path and detail depends on kind. For SameFile, ExtraLevels and RefusedEntry
// detail holds the whole message, for UnsafeEntry or BadDigest it is the place in the list, and
// for FolderNotListed it is the file that needs the folder. Code that adds a problem has to fill
// them to suit the case here.
std::string CheckProblem::text() const
{
    const std::string name = PathRules::displayName(path);
    switch (kind) {
    case Kind::ListMissing:
        return path + " is missing";
    case Kind::ListCutShort:
        return path +
               ": blank or holds a single field; the patcher stops reading there and never sees"
               " the lines after it";
    case Kind::UnsafeEntry:
        return detail + ": " + name + " leaves the installation folder; the patcher skips it";
    case Kind::BadDigest:
        return detail + ": " + name +
               ": the digest is not 64 lowercase hex digits; the file would be fetched on every"
               " run and refused";
    case Kind::DuplicateEntry:
        return detail + ": " + name + " is listed again; the patcher uses the first line";
    case Kind::SameFile:
    case Kind::ExtraLevels:
        return detail;
    case Kind::NamesNoFile:
        return detail + ": " + name + " names no file; the patcher skips it";
    case Kind::RefusedEntry:
        return detail;
    case Kind::Missing:
        return "missing: " + name + (detail.empty() ? "" : " (" + detail + ")");
    case Kind::Unreadable:
        return "unreadable: " + name;
    case Kind::ChunkIndexMissing:
        return "chunk index missing: " + name + " (" + detail +
               "); players fetch this file whole, run make again";
    case Kind::ChunkIndexWrong:
        return "chunk index wrong: " + name + " (" + detail + "); run make again";
    case Kind::Differs:
        return "differs: " + name + " (" + detail + ")";
    case Kind::FolderNotListed:
        return "not in folders.txt: " + name + " (needed by " + PathRules::displayName(detail) +
               ")";
    case Kind::Unlisted:
        return "unlisted: " + name;
    case Kind::RefusedOnDisk:
        return "refused: " + detail;
    case Kind::SignatureMissing:
        return path + " is missing; the patcher refuses unsigned lists";
    case Kind::SignatureBroken:
        return path + " is broken: " + detail;
    case Kind::SignatureForeign:
        return path + " was made by another key (" + detail + ")";
    case Kind::SignatureMismatch:
        return path + " does not match patchlist.txt and folders.txt; sign them again";
    case Kind::SignatureExpired:
        return path + " expired at " + detail + "; patchers refuse it, sign the lists again";
    }
    // A kind without a case above is shown by its bare name.
    return name;
}

TreeChecker::TreeChecker(fs::path root, ExclusionFilter filter, ParallelHasher hasher)
    : root(std::move(root))
    , filter(std::move(filter))
    , hasher(std::move(hasher))
{}

// An empty key leaves the signature check switched off: check() then passes over the signature
// altogether.
void TreeChecker::verifySignatureWith(std::string publicKeyPem)
{
    this->publicKeyPem = std::move(publicKeyPem);
}

// Adds at most one problem. The two texts must be the bytes as read from disk, since the signature
// is judged over them and not over parsed entries.
void TreeChecker::checkSignature(std::string_view patchText, std::string_view folderText,
                                 CheckReport *report) const
{
    using Judged = ListSignature::Judgement::Outcome;
    const std::string name = ListSignature::fileName;
    const fs::path location = root / name;
    std::error_code error;
    std::optional<std::string> signatureText;
    // A folder or other special file of that name counts as no signature at all.
    if (fs::is_regular_file(location, error))
        signatureText = ListReader::readWholeFile(narrowPath(location));
    // No clock margin: the operator hears of it before any player does.
    const std::time_t now = std::time(nullptr);
    // time() gives -1 on failure. Cast directly, that would become the largest 64-bit value and
    // lie far past an expiry date, so 0 is passed instead.
    const ListSignature::Judgement judgement = ListSignature::judge(
        signatureText ? std::optional<std::string_view>(*signatureText) : std::nullopt,
        publicKeyPem, patchText, folderText, now > 0 ? static_cast<std::uint64_t>(now) : 0);
    const ListSignature &signature = judgement.signature;
    switch (judgement.outcome) {
    case Judged::Valid:
        break;
    case Judged::Missing:
        report->problems.push_back({Kind::SignatureMissing, name, ""});
        return;
    case Judged::Broken:
        report->problems.push_back({Kind::SignatureBroken, name, judgement.detail});
        return;
    case Judged::ForeignKey:
        report->problems.push_back(
            {Kind::SignatureForeign, name, "key " + signature.keyId + ", not " + judgement.detail});
        return;
    case Judged::Mismatch:
        report->problems.push_back({Kind::SignatureMismatch, name, ""});
        return;
    case Judged::Expired:
        // Dereferencing expiry relies on judge() answering Expired just for signatures that carry
        // one.
        report->problems.push_back(
            {Kind::SignatureExpired, name, ListSignature::utcText(*signature.expiry)});
        return;
    }
    // Reached with a valid signature only, so the report takes no serial or expiry from one that
    // was rejected.
    report->signedSerial = signature.serial;
    report->signedExpiry = signature.expiry;
}

// The index named by a listed digest. Missing: none, with *problem saying
// so; there but unusable: an empty one, with *problem saying why.
std::optional<ChunkIndex> TreeChecker::readIndex(const std::string &digest,
                                                 std::string *problem) const
{
    // The result and *problem together tell check() four cases apart. No index and no text means a
    // bad digest, no index with a text means a missing index, an index with a text means a wrong
    // one, and an index without a text can be used. *problem must be empty on entry.
    const std::string name = ChunkIndex::pathFor(digest);
    if (!isDigestText(digest))
        return std::nullopt; // reported as a bad digest already
    const fs::path path = root / name;
    std::error_code missing;
    if (!fs::exists(path, missing)) {
        *problem = name + " is not there";
        return std::nullopt;
    }
    std::string bytes;
    std::string error;
    if (!ListReader::readWholeFile(narrowPath(path), &bytes, &error)) {
        *problem = name + ": cannot be read: " + error;
        // The empty index is a marker: because the optional holds a value, check() reports
        // ChunkIndexWrong and not ChunkIndexMissing.
        return ChunkIndex(); // present, but wrong
    }
    ChunkIndex index;
    if (!ChunkIndex::parse(bytes, &index, &error)) {
        *problem = name + ": " + error;
        return ChunkIndex();
    }
    // An index is found by its file name alone. One copied or renamed to this name would parse
    // well and yet describe another file, so the digest stored inside has to agree as well.
    if (Sha256Stream::hexText(index.fileDigest.data()) != digest) {
        *problem = name + " names another file's digest";
        return ChunkIndex();
    }
    return index;
}

// progress may be null; the files are then hashed without reports on the way.
CheckReport TreeChecker::check(ProgressBar *progress) const
{
    CheckReport report;
    std::vector<CheckProblem> &problems = report.problems;

    const TreeScan scan = TreeScanner(root, filter).scan();
    // Without a full scan the comparison with the disk would mean little, so the report carries
    // the error and no problems.
    if (!scan.error.empty()) {
        report.error = scan.error;
        return report;
    }

    const fs::path patchListPath = root / "patchlist.txt";
    std::error_code error;
    if (!fs::exists(patchListPath, error))
        problems.push_back({Kind::ListMissing, "patchlist.txt", ""});
    // These two strings serve the signature, the line checks and the parsers alike, so the
    // verdicts concern the same bytes even if a list changes on disk meanwhile.
    const std::string patchText = ListReader::readWholeFile(narrowPath(patchListPath));
    const std::string folderText = ListReader::readWholeFile(narrowPath(root / "folders.txt"));

    if (!publicKeyPem.empty())
        checkSignature(patchText, folderText, &report);

    // Line by line, for what the patcher's reader passes over in silence.
    {
        ListReader reader(patchText);
        std::string_view fields[2];
        // Counts the lines the reader delivered. It numbers the problems from 1 and, after the
        // loop, tells checkListEnd() where reading stopped.
        std::size_t line = 0;
        // The first line that names each local file, and how it spelled it.
        std::map<std::string, std::pair<std::size_t, std::string>> firstLine;
        while (reader.nextLine(fields, 2)) {
            ++line;
            const std::string path(fields[0]);
            const std::string where = lineText("patchlist.txt", line);
            const PatchListEntry entry = PatchListEntry::fromLine(fields[0], fields[1]);
            if (entry.localPath.empty()) {
                problems.push_back({Kind::NamesNoFile, path, where});
                continue;
            }
            if (!PatchList::isListable(entry.localPath)) {
                problems.push_back({Kind::UnsafeEntry, path, where});
                continue;
            }
            const auto first = firstLine.emplace(entry.localPath, std::make_pair(line, path));
            if (!first.second) {
                const auto &[firstNumber, firstSpelling] = first.first->second;
                if (firstSpelling == path) {
                    problems.push_back({Kind::DuplicateEntry, path, where});
                } else {
                    problems.push_back(
                        {Kind::SameFile, path,
                         where + ": " + PathRules::displayName(path) +
                             " names the same file as line " + std::to_string(firstNumber) + " (" +
                             PathRules::displayName(firstSpelling) +
                             "); the patcher fetches that file once, as the first line says"});
                }
                // The patcher goes by the first line, so the remaining tests are not run on a
                // repeated one.
                continue;
            }
            // Backslashes are turned into "/" before the comparison so that they alone do not
            // count as a fault. "data//a.txt" still differs from its normal form "data/a.txt" and
            // is reported.
            const std::string decoded = percentDecodedPath(path);
            std::string slashed = decoded;
            for (char &c : slashed) {
                if (c == '\\')
                    c = '/';
            }
            // From here on no test skips the next, so a single line can be reported for extra
            // levels, a refused name and a bad digest at once.
            if (normalLocalPath(slashed) != slashed)
                problems.push_back(
                    {Kind::ExtraLevels, path,
                     where + ": " + PathRules::displayName(path) +
                         " has an empty or \".\" folder level; the patcher reads it as " +
                         PathRules::displayName(entry.localPath)});
            // The names as they land on a player's disk, escapes decoded.
            if (const auto refusal = PathRules::checkPath(decoded, PathRules::Kind::File)) {
                problems.push_back({Kind::RefusedEntry, path,
                                    where + ": " + PathRules::describe({decoded, *refusal, ""})});
            }
            // readIndex() depends on this report: for such a digest it returns without giving a
            // reason of its own.
            if (!isDigestText(fields[1]))
                problems.push_back({Kind::BadDigest, path, where});
            // Measured as the player's disk gets it: a listed %20 is one byte.
            if (PathRules::longestName(entry.localPath) > PathRules::nameByteLimit)
                report.longNames.push_back(entry.localPath);
        }
        checkListEnd("patchlist.txt", patchText, line, problems);
    }
    {
        ListReader reader(folderText);
        std::string_view folder;
        std::size_t line = 0;
        while (reader.nextLine(&folder, 1)) {
            ++line;
            const std::string local = localPathOf(folder);
            // Unlike in patchlist.txt, a line whose local path is empty passes here without a
            // problem.
            if (!local.empty() && !PatchList::isListable(local))
                problems.push_back(
                    {Kind::UnsafeEntry, std::string(folder), lineText("folders.txt", line)});
        }
        checkListEnd("folders.txt", folderText, line, problems);
    }

    // Now as the patcher reads them.
    const PatchList patchList = PatchList::parse(patchText);
    const FolderList folderList = FolderList::parse(folderText);
    // These count what the parsers kept, which can be fewer than the lines in the lists.
    report.listedFiles = patchList.entries().size();
    report.listedFolders = folderList.folders().size();

    // Holds pointers into patchList, which therefore has to stay alive and unchanged until the
    // results are matched below. present, jobs, indexes, chunks and indexProblems share one
    // numbering, and a file gets its place in all five or in none.
    std::vector<const PatchListEntry *> present;
    std::vector<HashJob> jobs;
    std::uint64_t totalBytes = 0;
    // Indexes by job, read before the hashing so that it can cut each file
    // with its index's own parameters in the same read.
    std::vector<std::optional<ChunkIndex>> indexes;
    std::vector<std::vector<Chunk>> chunks;
    std::vector<std::string> indexProblems;
    // The jobs keep pointers to elements of indexes and chunks, so those two vectors must not
    // reallocate while they grow. An entry adds at most one element to each, so room for the whole
    // list is enough; dropping the reserve would leave the pointers dangling.
    jobs.reserve(patchList.entries().size());
    indexes.reserve(patchList.entries().size());
    chunks.reserve(patchList.entries().size());
    for (const PatchListEntry &entry : patchList.entries()) {
        // The patcher fetches and tests the local path, not the listed one.
        const fs::path location = root / entry.localPath;
        // status() follows symbolic links, so a link to a regular file passes as that file.
        const fs::file_status status = fs::status(location, error);
        if (status.type() == fs::file_type::not_found) {
            problems.push_back({Kind::Missing, entry.localPath, ""});
        } else if (!fs::is_regular_file(status)) {
            problems.push_back({Kind::Missing, entry.localPath, "not a regular file"});
        } else {
            const std::uintmax_t size = fs::file_size(location, error);
            present.push_back(&entry);
            // On failure file_size() returns the largest possible value, which would spoil
            // totalBytes, so the job gets size 0. Whether the file can be read is left to the
            // hashing.
            jobs.push_back({location, error ? 0 : size});
            totalBytes += jobs.back().size;
            // Added even for a file that needs no index, to keep the numbering in step with jobs.
            indexes.emplace_back();
            chunks.emplace_back();
            indexProblems.emplace_back();
            // A chunkMinSize of 0 turns the index check off; a file of exactly that size is still
            // checked.
            if (chunkMinSize != 0 && jobs.back().size >= chunkMinSize) {
                indexes.back() = readIndex(entry.digest, &indexProblems.back());
                // A wrong index also holds a value here, but an empty one, so its parameters must
                // not steer the cutting. Such a file is hashed for its digest only.
                if (indexes.back() && indexProblems.back().empty()) {
                    jobs.back().chunking = &indexes.back()->parameters;
                    jobs.back().chunks = &chunks.back();
                }
            }
        }
    }

    std::vector<FileDigestResult> digests;
    if (progress) {
        progress->start(totalBytes, jobs.size());
        digests = hasher.hash(jobs, [progress](std::uint64_t bytes, std::size_t files) {
            progress->update(bytes, files);
        });
        progress->finish();
    } else {
        digests = hasher.hash(jobs);
    }
    // A file gets at most one problem, the most basic first. The index belongs to the listed
    // digest, so its chunks are worth comparing only once the file is known to have that digest.
    for (std::size_t i = 0; i < present.size(); ++i) {
        const PatchListEntry &entry = *present[i];
        if (digests[i].outcome != DigestOutcome::Complete)
            problems.push_back({Kind::Unreadable, entry.localPath, ""});
        else if (digests[i].digest != entry.digest)
            problems.push_back({Kind::Differs, entry.localPath,
                                "listed " + PathRules::displayName(entry.digest) + ", file has " +
                                    digests[i].digest});
        else if (!indexProblems[i].empty())
            problems.push_back({indexes[i] ? Kind::ChunkIndexWrong : Kind::ChunkIndexMissing,
                                entry.localPath, indexProblems[i]});
        else if (indexes[i] && !indexMatches(*indexes[i], jobs[i].size, chunks[i]))
            problems.push_back({Kind::ChunkIndexWrong, entry.localPath,
                                ChunkIndex::pathFor(entry.digest) + " does not match the file"});
    }

    // A listed folder is created with every level above it.
    std::set<std::string> created;
    // For "a/b/c" this adds "a/b/c", "a/b" and "a". If a folder is already in the set, the levels
    // above it went in with it, so the climb can stop.
    for (const std::string &listed : folderList.folders()) {
        for (std::string folder = normalFolder(listed); !folder.empty();) {
            if (!created.insert(folder).second)
                break;
            const std::size_t slash = folder.rfind('/');
            folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
        }
    }
    // Keeps a folder that many files need from being reported more than once; the problem names
    // the first such file in list order.
    std::set<std::string> reported;
    for (const PatchListEntry &entry : patchList.entries()) {
        const std::size_t slash = entry.localPath.rfind('/');
        const std::string folder = normalFolder(
            slash == std::string::npos ? std::string() : entry.localPath.substr(0, slash));
        // An empty folder means that the file lies in the root, which needs no line in
        // folders.txt.
        if (!folder.empty() && created.count(folder) == 0 && reported.insert(folder).second)
            problems.push_back({Kind::FolderNotListed, folder, entry.localPath});
    }

    std::set<std::string> listed;
    for (const PatchListEntry &entry : patchList.entries())
        listed.insert(entry.localPath);
    // Paths are matched as exact text, so a file whose name differs from the listed one just in
    // letter case counts as unlisted.
    for (const ScannedFile &file : scan.files) {
        if (listed.count(file.path) == 0)
            problems.push_back({Kind::Unlisted, file.path, ""});
    }
    // These are reported whether or not the list names them, because the lookup above covers
    // scan.files alone.
    for (const RefusedPath &refused : scan.refused)
        problems.push_back({Kind::RefusedOnDisk, refused.path, PathRules::describe(refused)});
    return report;
}
