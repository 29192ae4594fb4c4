/*
 * Decides whether a path's names can be published, and turns refusals and odd names into printable
 * text. checkPath cuts a path at each slash and hands its components to checkName, which walks the
 * rules table and returns the first rule broken. The same table supplies the wording for
 * reasonText, and describe joins that to names made printable by displayName. isValidUtf8 serves
 * both the first rule and displayName. Nothing here keeps state or touches the file system.
 */
#include "tools/pathrules.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

using Kind = PathRules::Kind;

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool containsAny(std::string_view name, std::string_view set)
{
    return name.find_first_of(set) != std::string_view::npos;
}

bool hasControlCharacter(std::string_view name, Kind, bool)
{
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

bool notUtf8(std::string_view name, Kind, bool)
{
    return !PathRules::isValidUtf8(name);
}

bool hasBackslash(std::string_view name, Kind, bool)
{
    return containsAny(name, "\\");
}

bool hasDrivePrefix(std::string_view name, Kind, bool atTop)
{
    // Below the top the colon is still refused, but by hasWindowsCharacter: "C:" gives
    // DrivePrefix, "x/C:" gives WindowsCharacter.
    return atTop && name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':';
}

bool hasWindowsCharacter(std::string_view name, Kind, bool)
{
    return containsAny(name, "<>:\"|?*");
}

// "x." is split into name part "x" and an empty extension, and the patcher
// puts the two back together without the dot.
bool hasOnlyDotLast(std::string_view name, Kind kind, bool)
{
    // "x." breaks this rule, while "a.b." has an earlier dot and falls to hasTrailingDot, as does
    // a folder called "x.".
    return kind == Kind::File && !name.empty() && name.back() == '.' &&
           name.find('.') == name.size() - 1;
}

bool hasTrailingDot(std::string_view name, Kind, bool)
{
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

bool isDeviceName(std::string_view name, Kind, bool)
{
    // Windows takes the part before the first dot: "con.txt" is the console too.
    std::string stem;
    // Without a dot, find returns npos and substr keeps the whole name.
    for (char c : name.substr(0, name.find('.')))
        stem += asciiUpper(c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // The exact length matters: "com1.log" has the stem COM1 and is refused, while "com10" and
    // "com0" pass.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// One row ties a refusal to its test and its wording. A new Refusal needs a row here, or
// reasonText falls back to its general answer; the array's stated size has to grow with it.
struct Rule
{
    Refusal reason;
    // Null for refusals that come from the file system, not from the name.
    bool (*breaks)(std::string_view name, Kind kind, bool atTop);
    const char *text;
};

// Checked in this order; the first rule a name breaks is reported.
constexpr std::array<Rule, 13> rules{{
    {Refusal::NotUtf8, notUtf8, "is not valid UTF-8; the patcher reads list paths as UTF-8"},
    {Refusal::ControlCharacter, hasControlCharacter, "holds a control character"},
    {Refusal::Backslash, hasBackslash,
     "holds a backslash, which Windows takes as a folder separator"},
    {Refusal::DrivePrefix, hasDrivePrefix,
     "starts like a drive (\"C:\"), so the patcher skips the path"},
    {Refusal::WindowsCharacter, hasWindowsCharacter,
     "holds a character that Windows does not allow in file names (< > : \" | ? *)"},
    {Refusal::OnlyDotLast, hasOnlyDotLast,
     "ends in its only dot; the patcher fetches and checks it without that dot"},
    {Refusal::TrailingDot, hasTrailingDot,
     "ends in a dot or a blank, which Windows drops from names"},
    {Refusal::DeviceName, isDeviceName,
     "is a device name on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9)"},
    {Refusal::CaseClash, nullptr,
     "differs from another name of its folder only in letter case; Windows "
     "cannot hold both"},
    {Refusal::SymlinkOutside, nullptr, "is a symbolic link that leaves the directory"},
    {Refusal::SymlinkDangling, nullptr, "is a symbolic link to nothing"},
    {Refusal::DirectorySymlink, nullptr, "is a symbolic link to a folder; those are not followed"},
    {Refusal::SpecialFile, nullptr,
     "is neither a regular file nor a folder (device, FIFO or socket)"},
}};

} // namespace

// Decodes each sequence to its code point and then checks the value. C3 A9 starts with 0x03 and
// becomes (0x03 << 6) | 0x29 = 0xE9, which is valid for two bytes. Empty text is valid.
bool PathRules::isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            value = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            value = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false; // stray continuation byte, overlong C0/C1 or beyond U+10FFFF
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3f);
        }
        // Indexed by sequence length, the smallest value that needs that many bytes. E0 80 AF
        // decodes to 0x2F, below 0x800, so it is overlong. The upper bound is still needed for F4
        // 90 80 80, which decodes to 0x110000.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false; // overlong form or surrogate
        i += length;
    }
    return true;
}

std::optional<Refusal> PathRules::checkName(std::string_view name, Kind kind, bool atTop)
{
    for (const Rule &rule : rules) {
        // Rows with a null test belong to refusals found elsewhere and cannot be reported from
        // here.
        if (rule.breaks && rule.breaks(name, kind, atTop))
            return rule.reason;
    }
    return std::nullopt;
}

std::optional<Refusal> PathRules::checkPath(std::string_view path, Kind kind)
{
    std::size_t start = 0;
    bool atTop = true;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view name =
            path.substr(start, last ? path.size() - start : slash - start);
        // atTop stays true across skipped components, so in "./C:/x" the "C:" is still tested as a
        // drive.
        if (!name.empty() && name != ".") {
            // Only the component after the last slash has the caller's kind. In "a/b/" that one is
            // empty, so both a and b are tested as folders.
            if (const auto refusal = checkName(name, last ? kind : Kind::Folder, atTop))
                return refusal;
            atTop = false;
        }
        if (last)
            return std::nullopt;
        start = slash + 1;
    }
}

const char *PathRules::reasonText(Refusal reason)
{
    for (const Rule &rule : rules) {
        if (rule.reason == reason)
            return rule.text;
    }
    return "is refused";
}

std::string PathRules::describe(const RefusedPath &refused)
{
    std::string text = displayName(refused.path) + ": " + reasonText(refused.reason);
    if (!refused.detail.empty())
        text += " (" + displayName(refused.detail) + ")";
    return text;
}

bool PathRules::needsCodePageWarning(std::string_view path)
{
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e)
            return true;
    }
    return false;
}

std::size_t PathRules::longestName(std::string_view path)
{
    std::size_t longest = 0;
    std::size_t start = 0;
    // The last component sets end to path.size(), so start becomes one more and the loop ends. An
    // empty path runs once and gives 0; "ab/cde" gives 3.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// Keeps valid UTF-8 as it is and escapes the rest byte by byte, so a newline comes out as \x0a.
// The backslash is escaped too, as \x5c, so a name that really contains the characters \x0a cannot
// be mistaken for an escape.
std::string PathRules::displayName(std::string_view path)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    std::size_t i = 0;
    while (i < path.size()) {
        const auto byte = static_cast<unsigned char>(path[i]);
        std::size_t length = 1;
        if (byte >= 0x80) {
            // The UTF-8 sequence that starts here, if it is a valid one.
            for (std::size_t n = 2; n <= 4 && i + n <= path.size(); ++n) {
                // The shortest valid run wins, so exactly one character is taken at a time. For E2
                // 82 AC two bytes are incomplete and three are valid. If no length fits, length
                // stays 1 and the byte is escaped alone.
                if (isValidUtf8(path.substr(i, n))) {
                    length = n;
                    break;
                }
            }
        }
        if (length > 1) {
            text.append(path.substr(i, length));
        } else if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0x0f];
        } else {
            text += static_cast<char>(byte);
        }
        i += length;
    }
    return text;
}
