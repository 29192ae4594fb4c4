/*
 * Keeps file digests in memory and turns them into a checksummed text file and back. Loading
 * streams the text through a small line-by-line state machine that ends in add(), and saving
 * writes the live records in path order and a trailer over them. Records, the slot table that
 * finds them and the blocks holding their path text refer to one another, so they are cleared and
 * rebuilt together. Removal only marks a record dead. A rebuilding run calls markAllUnused(), then
 * lookup() and insert(), then dropUnused(), and markComplete() last, because a later record change
 * drops the mark.
 */
#include "verify/digestcache.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "files/hexdigits.h"
#include "files/localfile.h"
#include "files/replacementfile.h"
#include "verify/safepath.h"
#include "verify/sha256stream.h"

namespace {

// The first line names the format; a file with any other first line (an
// older or newer patcher's) is ignored whole. Format 2 is format 1 with a
// line after the header that marks a complete run; a cache without the mark
// is still written as format 1, which older patchers read.
constexpr std::string_view header = "corvan2 digest cache 1\n";
constexpr std::string_view markedHeader = "corvan2 digest cache 2\n";
constexpr std::string_view completeStart = "complete ";
// The last line holds the record count and the SHA-256 of everything before
// it: a file cut short or changed anywhere is ignored whole.
constexpr std::string_view trailerStart = "end ";
// About 150 bytes a record: room for several hundred thousand files.
constexpr std::size_t maxFileSize = std::size_t(128) << 20;
// save() flushes once the gathered text reaches this size, so a chunk may run over it by part of
// one record.
constexpr std::size_t writeChunk = 64 * 1024;

bool digestFromHex(std::string_view hex, std::array<unsigned char, 32> *digest)
{
    return bytesFromHex(hex, digest->data(), digest->size());
}

std::string hexFromDigest(const std::array<unsigned char, 32> &digest)
{
    return hexText(digest.data(), digest.size());
}

// Takes the next blank-ended field off line.
std::string_view nextField(std::string_view *line)
{
    // Given "12 34" this returns "12" and leaves "34". Without a blank it takes the whole line and
    // leaves it empty; two blanks in a row give an empty field, which numberField() refuses.
    const std::size_t blank = line->find(' ');
    const std::string_view field = line->substr(0, blank);
    line->remove_prefix(blank == std::string_view::npos ? line->size() : blank + 1);
    return field;
}

// The whole field must be a number that fits the type: "12x" fails because parsing stops at the x,
// and so does a minus sign for an unsigned type. On failure *value may already have been written,
// so callers drop what they were filling in.
template <typename Number> bool numberField(std::string_view *line, Number *value)
{
    const std::string_view field = nextField(line);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value);
    return !field.empty() && error == std::errc() && end == field.data() + field.size();
}

template <typename Number> void appendNumber(std::string *text, Number value)
{
    // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
    // room here. It writes no terminating null, hence the append up to result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text->append(buffer, result.ptr);
    *text += ' ';
}

} // namespace

std::string DigestCache::obstruction(const std::string &path)
{
    std::error_code error;
    // Asks about the entry itself, not a link's target, so that a link is reported as one. The
    // type is none when the status call fails, and that is not taken for an obstruction.
    switch (std::filesystem::symlink_status(path, error).type()) {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::none:
        return std::string();
    case std::filesystem::file_type::symlink:
        return "a link";
    case std::filesystem::file_type::directory:
        return "a folder";
    case std::filesystem::file_type::fifo:
        return "a FIFO";
    default:
        return "not a regular file";
    }
}

bool DigestCache::load(const std::string &path)
{
    clear();
    complete.reset();
    error.clear();
    // Nothing trustworthy on disk: whatever this run learns is worth writing.
    modified = true;
    LocalFile file;
    // The size is tested for a negative value before the cast to unsigned. An oversized file is
    // turned away here without reading any of it.
    if (file.inspect(path) != LocalFile::Kind::Regular || file.stamp().size < 0 ||
        std::uint64_t(file.stamp().size) > maxFileSize)
        return false;
    if (parse(file)) {
        modified = false;
        return true;
    }
    // parse() adds records and sets the mark before it reaches the trailer, so a late failure
    // leaves a partly filled cache that must be emptied. modified stays true.
    clear();
    complete.reset();
    return false;
}

// Parsed line by line as the blocks arrive: the whole text of a cache of
// several hundred thousand files would cost as much again as its records.
bool DigestCache::parse(LocalFile &file)
{
    // The states run Header, CompleteMark (format 2 only), Records, Nothing. Only a valid trailer
    // leads to Nothing, so ending in any other state means that the file was cut short.
    enum class Expect { Header, CompleteMark, Records, Nothing };
    Expect expect = Expect::Header;
    bool marked = false;
    bool failed = false;
    std::size_t count = 0;
    std::size_t readBytes = 0;
    Sha256Stream sha;
    std::string pending;

    // One line, without its newline.
    const auto takeLine = [&](std::string_view line) {
        switch (expect) {
        case Expect::Header:
            // The header constants end in a newline but the line comes without one, so the last
            // character is left out of the comparison.
            marked = line == markedHeader.substr(0, markedHeader.size() - 1);
            if (!marked && line != header.substr(0, header.size() - 1))
                return false;
            expect = marked ? Expect::CompleteMark : Expect::Records;
            return true;
        case Expect::CompleteMark: {
            if (line.substr(0, completeStart.size()) != completeStart)
                return false;
            line.remove_prefix(completeStart.size());
            CompleteRun run;
            if (!numberField(&line, &run.finishedAt) || !numberField(&line, &run.listedFiles) ||
                !line.empty())
                return false;
            complete = run;
            expect = Expect::Records;
            return true;
        }
        case Expect::Records:
            // A record starts with hex digits, so this can only be the last
            // line: what follows it fails below.
            if (line.substr(0, trailerStart.size()) == trailerStart) {
                line.remove_prefix(trailerStart.size());
                // What is left after the count must be exactly the digest of all lines before this
                // one. The count itself is compared with the records at the very end of parse().
                if (!numberField(&line, &count) || line != sha.digestText())
                    return false;
                expect = Expect::Nothing;
                return true;
            }
            return parseRecord(line);
        case Expect::Nothing:
            return false;
        }
        return false;
    };
    // Every line but the trailer counts towards the trailer's digest.
    const auto takeLineWithNewline = [&](std::string_view lineWithNewline) {
        // Decided before takeLine() runs, because that call changes expect and, on the trailer,
        // reads the digest. Lines are hashed with their newlines, as save() hashed them.
        const bool trailer = expect == Expect::Records &&
                             lineWithNewline.substr(0, trailerStart.size()) == trailerStart;
        if (expect != Expect::Nothing && !trailer)
            sha.add(lineWithNewline);
        return takeLine(lineWithNewline.substr(0, lineWithNewline.size() - 1));
    };

    const LocalFile::ReadOutcome outcome = file.readEach([&](const char *data, std::size_t size) {
        // Counted again although load() checked the size, since the file may have grown after it
        // was inspected.
        readBytes += size;
        if (readBytes > maxFileSize) {
            failed = true;
            return false;
        }
        std::string_view block(data, size);
        while (!block.empty()) {
            const std::size_t newline = block.find('\n');
            if (newline == std::string_view::npos) {
                // The block ends inside a line. The start of that line waits in pending until a
                // later block brings its newline; lines that lie whole within a block are parsed
                // in place without a copy.
                pending.append(block);
                break;
            }
            bool taken;
            if (pending.empty()) {
                taken = takeLineWithNewline(block.substr(0, newline + 1));
            } else {
                pending.append(block.substr(0, newline + 1));
                taken = takeLineWithNewline(pending);
                pending.clear();
            }
            block.remove_prefix(newline + 1);
            if (!taken) {
                failed = true;
                return false;
            }
        }
        return true;
    });
    // Text after the last newline stays in pending and fails the load, even after a valid trailer.
    return outcome == LocalFile::ReadOutcome::Complete && !failed && pending.empty() &&
           expect == Expect::Nothing && liveCount == count;
}

// The fields must be read in the order in which save() writes them: digest, size, the four time
// fields, device, inode, path. A path that already has a record fails the whole load, since add()
// requires a new one.
bool DigestCache::parseRecord(std::string_view line)
{
    FileStamp stamp;
    std::array<unsigned char, 32> digest{};
    if (!digestFromHex(nextField(&line), &digest) || !numberField(&line, &stamp.size) ||
        !numberField(&line, &stamp.modifiedSeconds) ||
        !numberField(&line, &stamp.modifiedNanoseconds) ||
        !numberField(&line, &stamp.changedSeconds) ||
        !numberField(&line, &stamp.changedNanoseconds) || !numberField(&line, &stamp.device) ||
        !numberField(&line, &stamp.inode))
        return false;
    // The rest of the line is the path, blanks and all.
    if (line.empty() || !isSafeRelativePath(line) || find(line))
        return false;
    add(line, stamp, digest);
    return true;
}

bool DigestCache::save(const std::string &path) const
{
    error.clear();
    ReplacementFile file;
    if (!file.open(path)) {
        error = file.errorString();
        return false;
    }
    Sha256Stream sha;
    std::string chunk(complete ? markedHeader : header);
    if (complete) {
        chunk += completeStart;
        appendNumber(&chunk, complete->finishedAt);
        chunk += std::to_string(complete->listedFiles);
        chunk += '\n';
    }
    // Hashes exactly the bytes it writes. The trailer is written without it, because the digest in
    // the trailer covers only what comes before.
    const auto flush = [&] {
        sha.add(chunk);
        const bool written = file.write(chunk.data(), chunk.size());
        chunk.clear();
        return written;
    };
    for (const std::uint32_t index : sortedLive()) {
        const Record &record = records[index];
        chunk += hexFromDigest(record.digest);
        chunk += ' ';
        appendNumber(&chunk, record.stamp.size);
        appendNumber(&chunk, record.stamp.modifiedSeconds);
        appendNumber(&chunk, record.stamp.modifiedNanoseconds);
        appendNumber(&chunk, record.stamp.changedSeconds);
        appendNumber(&chunk, record.stamp.changedNanoseconds);
        appendNumber(&chunk, record.stamp.device);
        appendNumber(&chunk, record.stamp.inode);
        chunk += record.name();
        chunk += '\n';
        if (chunk.size() >= writeChunk && !flush())
            break;
    }
    // The loop may have ended early on a failed write, so failure() is asked before the rest and
    // the trailer go out. Only commit() succeeding counts as saved; every other way ends in
    // discard().
    if (file.failure() == ReplacementFile::Failure::None && flush()) {
        chunk =
            std::string(trailerStart) + std::to_string(liveCount) + ' ' + sha.digestText() + '\n';
        if (file.write(chunk.data(), chunk.size()) && file.commit())
            return true;
    }
    error = file.errorString();
    file.discard();
    return false;
}

// Written in path order, as ever: the same records give the same file.
std::vector<std::uint32_t> DigestCache::sortedLive() const
{
    std::vector<std::uint32_t> order;
    order.reserve(liveCount);
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (records[index].live)
            order.push_back(std::uint32_t(index));
    }
    // A path has at most one record, so no two names compare equal and the order is fully
    // determined, even though std::sort is not stable.
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return records[a].name() < records[b].name();
    });
    return order;
}

// Leaves complete, modified and error alone: load() resets those itself, and dropUnused() needs
// the mark and the changed flag to outlast its rebuild.
void DigestCache::clear()
{
    records.clear();
    slotTable.clear();
    pathBlocks.clear();
    pathBlockUsed = 0;
    pathBlockSize = 0;
    liveCount = 0;
}

// Dead records are found too, so callers must look at live themselves.
const DigestCache::Record *DigestCache::find(std::string_view path) const
{
    if (slotTable.empty())
        return nullptr;
    // The table size is a power of two (64, 128, ...), so the mask does the work of a modulo.
    // Probing goes slot by slot and wraps round, and ends at an empty slot, which exists because
    // at least half of them are empty.
    const std::size_t mask = slotTable.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>()(path) & mask; slotTable[slot] != 0;
         slot = (slot + 1) & mask) {
        const Record &record = records[slotTable[slot] - 1];
        if (record.name() == path)
            return &record;
    }
    return nullptr;
}

DigestCache::Record *DigestCache::find(std::string_view path)
{
    return const_cast<Record *>(std::as_const(*this).find(path));
}

void DigestCache::add(std::string_view path, const FileStamp &stamp,
                      const std::array<unsigned char, 32> &digest)
{
    // Dead records count as well, since they still hold slots. With 64 slots the 32nd record fits
    // (32 * 2 = 64), while the 33rd (66) doubles the table to 128 first. The very first record
    // creates the table.
    if ((records.size() + 1) * 2 > slotTable.size())
        growIndex();
    Record record;
    record.stamp = stamp;
    record.digest = digest;
    record.path = storePath(path);
    record.pathLength = std::uint32_t(path.size());
    records.push_back(record);
    ++liveCount;
    const std::size_t mask = slotTable.size() - 1;
    std::size_t slot = std::hash<std::string_view>()(path) & mask;
    while (slotTable[slot] != 0)
        slot = (slot + 1) & mask;
    // The record is already in the deque, so its size is the record's index plus one, the form in
    // which slots are stored.
    slotTable[slot] = std::uint32_t(records.size());
}

void DigestCache::growIndex()
{
    // Slot positions depend on the table size, so all records are placed afresh. This runs before
    // add() appends its new record, which is therefore not placed twice.
    slotTable.assign(std::max<std::size_t>(64, slotTable.size() * 2), 0);
    const std::size_t mask = slotTable.size() - 1;
    for (std::size_t index = 0; index < records.size(); ++index) {
        std::size_t slot = std::hash<std::string_view>()(records[index].name()) & mask;
        while (slotTable[slot] != 0)
            slot = (slot + 1) & mask;
        slotTable[slot] = std::uint32_t(index + 1);
    }
}

// Paths go into blocks that never move, so a record keeps its pointer.
const char *DigestCache::storePath(std::string_view path)
{
    constexpr std::size_t blockSize = 64 * 1024;
    // The unused end of a block is given up when a path does not fit: with 65,500 of 65,536 bytes
    // used, a path of 50 bytes opens a new block. A path longer than blockSize gets a block of its
    // own length.
    if (pathBlocks.empty() || pathBlockSize - pathBlockUsed < path.size()) {
        pathBlockSize = std::max(blockSize, path.size());
        pathBlocks.emplace_back(new char[pathBlockSize]);
        pathBlockUsed = 0;
    }
    char *stored = pathBlocks.back().get() + pathBlockUsed;
    std::copy(path.begin(), path.end(), stored);
    pathBlockUsed += path.size();
    return stored;
}

std::string DigestCache::lookup(std::string_view path, const FileStamp &stamp) const
{
    const Record *record = find(path);
    if (!record || !record->live || record->stamp != stamp)
        return std::string();
    // Only a match with the same stamp counts as used. A file whose stamp has changed stays
    // unused, and dropUnused() removes its record unless insert() renews it first.
    record->used = true;
    return hexFromDigest(record->digest);
}

void DigestCache::markAllUnused()
{
    for (auto &record : records)
        record.used = false;
}

void DigestCache::dropUnused()
{
    bool dropped = false;
    for (auto &record : records) {
        if (record.live && !record.used) {
            record.live = false;
            --liveCount;
            dropped = true;
        }
    }
    if (dropped)
        changedRecords();
    // Built anew without the dead records, whose paths would pile up.
    if (liveCount == records.size())
        return;
    // The old path blocks must live until the loop ends, because name() points into them until
    // add() has copied the text. Popping each record as it is moved keeps the old and new sets
    // from both being held in full.
    std::deque<Record> old;
    old.swap(records);
    std::vector<std::unique_ptr<char[]>> oldPaths;
    oldPaths.swap(pathBlocks);
    clear();
    while (!old.empty()) {
        const Record record = old.front();
        old.pop_front();
        if (record.live) {
            add(record.name(), record.stamp, record.digest);
            records.back().used = record.used;
        }
    }
}

bool DigestCache::insert(std::string_view path, const FileStamp &stamp, std::string_view digest)
{
    std::array<unsigned char, 32> binary{};
    // A name that the file would not take back is not recorded at all.
    if (path.empty() || !isSafeRelativePath(path) || path.find('\n') != std::string_view::npos ||
        !digestFromHex(digest, &binary)) {
        // The old record goes too, so that a refused insert does not leave an earlier digest
        // standing for the path.
        remove(path);
        return false;
    }
    // Called even when the new values equal the old ones, so any accepted insert drops the mark.
    changedRecords();
    Record *record = find(path);
    if (!record) {
        add(path, stamp, binary);
        return true;
    }
    record->stamp = stamp;
    record->digest = binary;
    record->used = true;
    // A dead record is revived in place, as add() would give the path a second record.
    if (!record->live) {
        record->live = true;
        ++liveCount;
    }
    return true;
}

bool DigestCache::record(std::string_view path, std::string_view digest)
{
    LocalFile file;
    if (file.inspect(path) != LocalFile::Kind::Regular) {
        remove(path);
        return false;
    }
    return insert(path, file.stamp(), digest);
}

void DigestCache::remove(std::string_view path)
{
    Record *record = find(path);
    if (record && record->live) {
        // The slot stays taken: emptying it would break the probe chain, and find() would miss
        // records placed beyond it.
        record->live = false;
        --liveCount;
        changedRecords();
    }
}

// A mark speaks for the records of its run only.
void DigestCache::changedRecords()
{
    modified = true;
    complete.reset();
}

// Setting modified makes changed() true even if the records are as loaded, so that the new mark
// gets written.
void DigestCache::markComplete(const CompleteRun &run)
{
    complete = run;
    modified = true;
}

std::optional<DigestCache::CompleteRun> DigestCache::unchangedSinceComplete() const
{
    // A count that differs from the list means some listed file has no record to compare, so this
    // cheap test comes before any file is inspected.
    if (!complete || liveCount != complete->listedFiles)
        return std::nullopt;
    LocalFile file;
    for (const Record &record : records) {
        if (record.live && (file.inspect(record.name()) != LocalFile::Kind::Regular ||
                            file.stamp() != record.stamp))
            return std::nullopt;
    }
    return complete;
}
