/*
 * Reads a whole file through a descriptor into one string and cuts such text at its NUL bytes.
 * Opening and closing stay in read(), while readFrom() only loops over the descriptor it is given.
 * Failures come back as an empty optional, so an empty file remains distinct from an unreadable
 * one.
 */
#include "workflow/procfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Far above any command line or environment; a file without end is not one
// of a process.
constexpr std::size_t sizeLimit = 16 * 1024 * 1024;

} // namespace

std::optional<std::string> ProcFile::read(const std::string &path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    std::optional<std::string> text = readFrom(descriptor);
    ::close(descriptor);
    return text;
}

std::optional<std::string> ProcFile::readFrom(int descriptor)
{
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, block, sizeof block);
        if (got == 0)
            return text;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // Checked before appending: text of exactly sizeLimit bytes passes, one more byte discards
        // everything rather than returning a cut text.
        if (text.size() + std::size_t(got) > sizeLimit)
            return std::nullopt;
        text.append(block, std::size_t(got));
    }
}

std::vector<std::string> ProcFile::nulSeparated(const std::string &text)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\0', start);
        // The last field may lack its NUL. "a\0\0b" gives "a", "" and "b"; a closing NUL adds no
        // empty field.
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}
