#include "verify/digestcache.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "verify/hexdigits.h"
#include "verify/localfile.h"
#include "verify/opensslpointers.h"
#include "verify/replacementfile.h"
#include "verify/safepath.h"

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
constexpr std::size_t writeChunk = 64 * 1024;

class Sha256
{
public:
    Sha256()
        : context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    }
    void add(std::string_view bytes)
    {
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    }
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context.get(), digest, &size);
        return hexText(digest, size);
    }

private:
    DigestContextPointer context;
};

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
    const std::size_t blank = line->find(' ');
    const std::string_view field = line->substr(0, blank);
    line->remove_prefix(blank == std::string_view::npos ? line->size() : blank + 1);
    return field;
}

template <typename Number> bool numberField(std::string_view *line, Number *value)
{
    const std::string_view field = nextField(line);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value);
    return !field.empty() && error == std::errc() && end == field.data() + field.size();
}

template <typename Number> void appendNumber(std::string *text, Number value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text->append(buffer, result.ptr);
    *text += ' ';
}

} // namespace

std::string DigestCache::obstruction(const std::string &path)
{
    std::error_code error;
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
    records.clear();
    complete.reset();
    error.clear();
    // Nothing trustworthy on disk: whatever this run learns is worth writing.
    modified = true;
    LocalFile file;
    std::string text;
    if (file.inspect(path) != LocalFile::Kind::Regular || !file.readAll(&text, maxFileSize))
        return false;
    if (parse(text)) {
        modified = false;
        return true;
    }
    records.clear();
    complete.reset();
    return false;
}

bool DigestCache::parse(std::string_view text)
{
    complete.reset();
    const bool marked = text.substr(0, markedHeader.size()) == markedHeader;
    if (!marked && text.substr(0, header.size()) != header)
        return false;
    const std::size_t trailer = text.rfind(trailerStart);
    if (trailer == std::string_view::npos || trailer < header.size() || text[trailer - 1] != '\n' ||
        text.back() != '\n')
        return false;
    std::string_view end = text.substr(trailer + trailerStart.size());
    end.remove_suffix(1);
    std::size_t count = 0;
    if (!numberField(&end, &count))
        return false;
    Sha256 sha;
    sha.add(text.substr(0, trailer));
    if (end != sha.hex())
        return false;

    std::string_view body = text.substr(header.size(), trailer - header.size());
    if (marked) {
        const std::size_t newline = body.find('\n');
        if (body.substr(0, completeStart.size()) != completeStart ||
            newline == std::string_view::npos)
            return false;
        std::string_view line = body.substr(completeStart.size(), newline - completeStart.size());
        body.remove_prefix(newline + 1);
        CompleteRun run;
        if (!numberField(&line, &run.finishedAt) || !numberField(&line, &run.listedFiles) ||
            !line.empty())
            return false;
        complete = run;
    }
    while (!body.empty()) {
        const std::size_t newline = body.find('\n');
        if (newline == std::string_view::npos)
            return false;
        std::string_view line = body.substr(0, newline);
        body.remove_prefix(newline + 1);
        Record record;
        if (!digestFromHex(nextField(&line), &record.digest) ||
            !numberField(&line, &record.stamp.size) ||
            !numberField(&line, &record.stamp.modifiedSeconds) ||
            !numberField(&line, &record.stamp.modifiedNanoseconds) ||
            !numberField(&line, &record.stamp.changedSeconds) ||
            !numberField(&line, &record.stamp.changedNanoseconds) ||
            !numberField(&line, &record.stamp.device) || !numberField(&line, &record.stamp.inode))
            return false;
        // The rest of the line is the path, blanks and all.
        if (line.empty() || !isSafeRelativePath(line))
            return false;
        if (!records.emplace(std::string(line), record).second)
            return false;
    }
    return records.size() == count;
}

bool DigestCache::save(const std::string &path) const
{
    error.clear();
    ReplacementFile file;
    if (!file.open(path)) {
        error = file.errorString();
        return false;
    }
    Sha256 sha;
    std::string chunk(complete ? markedHeader : header);
    if (complete) {
        chunk += completeStart;
        appendNumber(&chunk, complete->finishedAt);
        chunk += std::to_string(complete->listedFiles);
        chunk += '\n';
    }
    const auto flush = [&] {
        sha.add(chunk);
        const bool written = file.write(chunk.data(), chunk.size());
        chunk.clear();
        return written;
    };
    for (const auto &[name, record] : records) {
        chunk += hexFromDigest(record.digest);
        chunk += ' ';
        appendNumber(&chunk, record.stamp.size);
        appendNumber(&chunk, record.stamp.modifiedSeconds);
        appendNumber(&chunk, record.stamp.modifiedNanoseconds);
        appendNumber(&chunk, record.stamp.changedSeconds);
        appendNumber(&chunk, record.stamp.changedNanoseconds);
        appendNumber(&chunk, record.stamp.device);
        appendNumber(&chunk, record.stamp.inode);
        chunk += name;
        chunk += '\n';
        if (chunk.size() >= writeChunk && !flush())
            break;
    }
    if (file.failure() == ReplacementFile::Failure::None && flush()) {
        chunk = std::string(trailerStart) + std::to_string(records.size()) + ' ' + sha.hex() + '\n';
        if (file.write(chunk.data(), chunk.size()) && file.commit())
            return true;
    }
    error = file.errorString();
    file.discard();
    return false;
}

std::string DigestCache::lookup(std::string_view path, const FileStamp &stamp) const
{
    const auto it = records.find(path);
    if (it == records.end() || it->second.stamp != stamp)
        return std::string();
    it->second.used = true;
    return hexFromDigest(it->second.digest);
}

void DigestCache::markAllUnused()
{
    for (auto &entry : records)
        entry.second.used = false;
}

void DigestCache::dropUnused()
{
    for (auto it = records.begin(); it != records.end();) {
        if (it->second.used) {
            ++it;
        } else {
            it = records.erase(it);
            changedRecords();
        }
    }
}

bool DigestCache::insert(std::string_view path, const FileStamp &stamp, std::string_view digest)
{
    Record record;
    record.stamp = stamp;
    // A name that the file would not take back is not recorded at all.
    if (path.empty() || !isSafeRelativePath(path) || path.find('\n') != std::string_view::npos ||
        !digestFromHex(digest, &record.digest)) {
        remove(path);
        return false;
    }
    changedRecords();
    const auto it = records.find(path);
    if (it != records.end())
        it->second = record;
    else
        records.emplace(std::string(path), record);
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
    const auto it = records.find(path);
    if (it != records.end()) {
        records.erase(it);
        changedRecords();
    }
}

// A mark speaks for the records of its run only.
void DigestCache::changedRecords()
{
    modified = true;
    complete.reset();
}

void DigestCache::markComplete(const CompleteRun &run)
{
    complete = run;
    modified = true;
}

std::optional<DigestCache::CompleteRun> DigestCache::unchangedSinceComplete() const
{
    if (!complete || records.size() != complete->listedFiles)
        return std::nullopt;
    LocalFile file;
    for (const auto &[name, record] : records) {
        if (file.inspect(name) != LocalFile::Kind::Regular || file.stamp() != record.stamp)
            return std::nullopt;
    }
    return complete;
}
