#include "verify/listreader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The separators of the C locale, LF apart, which ends the line.
bool isFieldSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

ListReader::ListReader(std::string_view text)
    : text(text)
{}

bool ListReader::nextLine(std::string_view *fields, std::size_t count)
{
    if (ended || position >= text.size()) {
        ended = true;
        return false;
    }
    std::size_t lineEnd = text.find('\n', position);
    if (lineEnd == std::string_view::npos)
        lineEnd = text.size();
    const std::string_view line = text.substr(position, lineEnd - position);
    position = lineEnd + 1;

    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        while (at < line.size() && isFieldSeparator(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !isFieldSeparator(line[at]))
            ++at;
        if (at == start) {
            ended = true;
            return false;
        }
        fields[i] = line.substr(start, at - start);
    }
    return true;
}

std::string ListReader::readWholeFile(const std::string &fileName)
{
    std::string text;
    std::string error;
    readWholeFile(fileName, &text, &error);
    return text;
}

// stdio rather than a stream: a stream's buffer throws from its reads where
// an iterator reads it, and its read() hides why it stopped.
bool ListReader::readWholeFile(const std::string &fileName, std::string *text, std::string *error)
{
    text->clear();
    std::FILE *file = std::fopen(fileName.c_str(), "rb");
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        text->append(block, got);
    const bool failed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    if (failed)
        *error = std::strerror(readError);
    return !failed;
}
