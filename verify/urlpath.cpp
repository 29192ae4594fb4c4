/*
 * Converts between a listed path, its URL form and its local form. The URL and local readings
 * share one test for a valid escape, so both take the same three characters as a unit. The local
 * reading decodes first and normalizes afterwards, so a backslash written as "%5C" also ends up as
 * a "/". No state is kept between calls.
 */
#include "verify/urlpath.h"

#include "files/hexdigits.h"

namespace {

const char hexDigits[] = "0123456789ABCDEF";

bool startsEscape(std::string_view path, std::size_t at)
{
    // The length test must precede the two digit reads: a path ending in "%4" is no escape and is
    // not read past its end. The caller keeps at below the size.
    return path[at] == '%' && at + 2 < path.size() &&
           hexValue(path[at + 1], HexCase::Either) >= 0 &&
           hexValue(path[at + 2], HexCase::Either) >= 0;
}

void appendEscaped(std::string &out, unsigned char byte)
{
    // The byte is unsigned so that both halves index hexDigits within 0 to 15: 0xE9 gives 14 and
    // 9, so "%E9".
    out += '%';
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0x0f];
}

// Bytes that would change what the URL says: "#" and "?" end the path, "["
// and "]" delimit a host, and the rest may not stand in a URL at all (RFC 3986,
// 2 and 3.3).
bool changesUrl(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return true;
    switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string urlPathOf(std::string_view listedPath)
{
    std::string url;
    url.reserve(listedPath.size());
    for (std::size_t i = 0; i < listedPath.size(); ++i) {
        const auto byte = static_cast<unsigned char>(listedPath[i]);
        // Tested before the bare "%", or "%20" would turn into "%2520"; "100%" still becomes
        // "100%25".
        if (startsEscape(listedPath, i)) {
            url += listedPath.substr(i, 3);
            i += 2;
        } else if (byte == '%' || changesUrl(byte)) {
            appendEscaped(url, byte);
        } else {
            url += listedPath[i];
        }
    }
    return url;
}

std::string percentDecodedPath(std::string_view path)
{
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (startsEscape(path, i)) {
            // Output is not scanned again, so "%2541" gives "%41", not "A".
            decoded += char(hexValue(path[i + 1], HexCase::Either) * 16 +
                            hexValue(path[i + 2], HexCase::Either));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

std::string normalLocalPath(std::string_view decodedPath)
{
    std::string path(decodedPath);
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    if (path.empty())
        return path;
    std::string normal;
    if (path.front() == '/')
        normal += '/';
    std::size_t start = 0;
    bool endsInFolder = false;
    // With "<=", "data/" gets a last, empty level at start 5, which is what marks it as a folder.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view level = std::string_view(path).substr(start, end - start);
        endsInFolder = level.empty() || level == ".";
        if (!endsInFolder) {
            if (!normal.empty() && normal.back() != '/')
                normal += '/';
            normal += level;
        }
        start = end + 1;
    }
    // "data/." becomes "data/", while "." stays empty instead of turning into the root "/".
    if (endsInFolder && !normal.empty() && normal.back() != '/')
        normal += '/';
    return normal;
}

std::string localPathOf(std::string_view listedPath)
{
    return normalLocalPath(percentDecodedPath(listedPath));
}

std::string listedPathFor(std::string_view localPath)
{
    std::string listed;
    listed.reserve(localPath.size());
    for (const char c : localPath) {
        const auto byte = static_cast<unsigned char>(c);
        // White space splits a list line's fields; the rest are control
        // characters, which no list line should carry as they stand.
        if (byte == '%' || byte <= 0x20 || byte == 0x7f)
            appendEscaped(listed, byte);
        else
            listed += c;
    }
    return listed;
}
