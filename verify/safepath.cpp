/*
 * Judges a path by its text alone, without asking the file system: unsuitable beginnings and NUL
 * bytes first, then each component.
 */
#include "verify/safepath.h"

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

bool isSafeRelativePath(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos)
        return false; // the file system would see only the part before it
    if (!path.empty() && isSeparator(path.front()))
        return false;
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':')
        return false;

    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        // Whole components are compared: "a/..b" passes, "a\.." does not. Empty components, as in
        // "a//b", pass too.
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}
