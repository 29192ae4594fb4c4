#include "verify/listreader.h"

#include <fstream>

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
    std::ifstream in(fileName, std::ios::binary);
    std::string text;
    if (!in)
        return text;
    char block[4096];
    while (in) {
        in.read(block, sizeof block);
        text.append(block, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}
