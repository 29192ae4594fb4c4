/*
 * Tests a whole text against a shell-style glob, byte by byte, and keeps nothing between calls.
 * globMatches() walks pattern and text side by side; at a "[" it asks matchSet() whether the
 * current byte is in the set and where the set ends, and matchSet() turns to inClass() for named
 * classes. On a mismatch the walk goes back to the last "*" and lets it cover one byte more.
 */
#include "tools/globpattern.h"

#include <cctype>
#include <cstddef>
#include <string>

namespace {

// c is unsigned because the <cctype> functions are undefined for negative values other than EOF,
// which a plain char above 127 may be. An unknown name holds no byte.
bool inClass(std::string_view name, unsigned char c)
{
    if (name == "alnum")
        return std::isalnum(c);
    if (name == "alpha")
        return std::isalpha(c);
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return std::iscntrl(c);
    if (name == "digit")
        return std::isdigit(c);
    if (name == "graph")
        return std::isgraph(c);
    if (name == "lower")
        return std::islower(c);
    if (name == "print")
        return std::isprint(c);
    if (name == "punct")
        return std::ispunct(c);
    if (name == "space")
        return std::isspace(c);
    if (name == "upper")
        return std::isupper(c);
    if (name == "xdigit")
        return std::isxdigit(c);
    return false;
}

// Matches c against the set that starts after the "[" at pattern[start].
// Returns where the set ends (after its "]"), or npos when the "[" has no
// "]" and so stands for itself.
std::size_t matchSet(std::string_view pattern, std::size_t start, unsigned char c, bool *matched)
{
    std::size_t i = start + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < pattern.size()) {
        // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
        if (pattern[i] == ']' && !first) {
            *matched = found != negated;
            return i + 1;
        }
        first = false;
        if (pattern.compare(i, 2, "[:") == 0) {
            // In "[[:digit:]]" the ":]" is found at 8, the name is the 5 bytes from 3, and i moves
            // to 10, the "]" that closes the set.
            const std::size_t end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                found = found || inClass(pattern.substr(i + 2, end - i - 2), c);
                i = end + 2;
                continue;
            }
        }
        unsigned char low = static_cast<unsigned char>(pattern[i]);
        if (low == '\\' && i + 1 < pattern.size())
            low = static_cast<unsigned char>(pattern[++i]);
        ++i;
        unsigned char high = low;
        // A "-" just before the "]" is a member itself, so "[a-]" holds "a" and "-". A reversed
        // range such as "z-a" holds nothing.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = static_cast<unsigned char>(pattern[i + 1]);
            i += 2;
            if (high == '\\' && i < pattern.size())
                high = static_cast<unsigned char>(pattern[i++]);
        }
        if (low <= c && c <= high)
            found = true;
    }
    return std::string_view::npos;
}

} // namespace

bool globMatches(std::string_view pattern, std::string_view text)
{
    // Backtracking to the last "*" only: a later "*" can cover whatever an
    // earlier one would, so the walk stays linear in practice.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starPattern = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char token = pattern[p];
            if (token == '*') {
                // The star starts out covering nothing; both positions are kept for the retry
                // below.
                starPattern = ++p;
                starText = t;
                continue;
            }
            if (token == '?') {
                ++p;
                ++t;
                continue;
            }
            if (token == '[') {
                bool matched = false;
                const std::size_t end =
                    matchSet(pattern, p, static_cast<unsigned char>(text[t]), &matched);
                if (end != std::string_view::npos) {
                    if (matched) {
                        p = end;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else {
                // A "\" at the very end of the pattern has nothing to escape and stands for
                // itself.
                std::size_t literal = p;
                if (token == '\\' && p + 1 < pattern.size())
                    literal = p + 1;
                if (pattern[literal] == text[t]) {
                    p = literal + 1;
                    ++t;
                    continue;
                }
            }
        }
        // Also reached when the pattern runs out before the text. "*.dat" on "a.b.dat" fails at
        // "b" after the first ".", then starText moves on until the second "." fits.
        if (starPattern != std::string_view::npos) {
            p = starPattern;
            t = ++starText;
            continue;
        }
        return false;
    }
    // The text is used up, so only stars may be left: "a*" matches "a", "a?" does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}
