/*
 * Renders a finished PatchCost as a string and leaves the printing to the caller. Both forms take
 * their sums from the cost's own methods, so their totals agree. text() rounds through sizeText()
 * and durationText() and passes paths through PathRules::displayName(), while json() keeps exact
 * byte counts and passes names, paths and reasons through jsonString().
 */
#include "tools/costreport.h"

#include <cmath>
#include <cstdio>

#include "tools/pathrules.h"

namespace {

std::string plural(std::size_t count, const char *one, const char *many)
{
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

std::string wayText(const FileCost &file)
{
    // Without a default label, compiler warnings can point out a Way added later; the return below
    // the switch covers values outside the enum.
    switch (file.way) {
    case FileCost::Way::New:
        return "new";
    case FileCost::Way::Whole:
        return file.whyWhole.empty() ? "whole" : "whole (" + file.whyWhole + ")";
    case FileCost::Way::ChangedBytes:
        return "changed bytes, " + plural(file.ranges, "range", "ranges") + " and the index (" +
               CostReport::sizeText(file.indexBytes) + ")";
    }
    return std::string();
}

// These words are values of "how" in the JSON, so scripts that read it depend on their spelling.
const char *wayName(FileCost::Way way)
{
    switch (way) {
    case FileCost::Way::New:
        return "new";
    case FileCost::Way::Whole:
        return "whole";
    case FileCost::Way::ChangedBytes:
        return "changed-bytes";
    }
    return "";
}

// Paths are bytes; JSON wants text. Quotes, backslashes and control bytes are
// escaped, other bytes pass as they are (make warns about names that are not
// plain ASCII).
std::string jsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test below
        // 0x20; as unsigned it is copied unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string number(std::uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::string CostReport::sizeText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(static_cast<unsigned long long>(bytes)) + " bytes";
    const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so 2048 TiB prints as "2048.0 TiB". 1,572,864 bytes become 1536 KiB,
    // then "1.5 MiB".
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string CostReport::durationText(double secondsTaken)
{
    char text[48];
    if (secondsTaken < 60.0) {
        std::snprintf(text, sizeof text, "%.1f s", secondsTaken);
        return text;
    }
    // Rounding comes before the choice of units: 3599.6 s becomes 3600 and prints as "1 h 0 min",
    // not as "60 min 0 s". Above an hour the seconds are dropped, so 7385 s gives "2 h 3 min".
    const long long whole = std::llround(secondsTaken);
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", whole / 3600, whole % 3600 / 60);
    return text;
}

std::string CostReport::text(const PatchCost &cost)
{
    std::string out;
    std::string lists;
    for (const std::string &name : cost.lists)
        lists += (lists.empty() ? "" : ", ") + name;
    out += "lists: " + lists + ": " + sizeText(cost.listBytes) + " in " +
           plural(cost.lists.size(), "request", "requests") + '\n';
    for (const FileCost &file : cost.files) {
        out += PathRules::displayName(file.path) + ": " + sizeText(file.bytes());
        // Only a file built from ranges shows its full size as well, as in "5.0 MiB of 100.0 MiB";
        // the first figure includes the index.
        if (file.way == FileCost::Way::ChangedBytes)
            out += " of " + sizeText(file.size);
        out +=
            " in " + plural(file.requests(), "request", "requests") + ", " + wayText(file) + '\n';
    }
    for (const std::string &path : cost.removed)
        out += PathRules::displayName(path) + ": no longer listed\n";
    // The exact byte count stands beside the rounded one. Files to fetch covers new, whole and
    // changed-bytes files alike; unchanged and removed ones add nothing to the total.
    out += "total: " + sizeText(cost.totalBytes()) + " (" + number(cost.totalBytes()) +
           " bytes) in " + plural(cost.totalRequests(), "request", "requests") + "; " +
           plural(cost.files.size(), "file", "files") + " to fetch, " +
           std::to_string(cost.unchanged) + " unchanged, " + std::to_string(cost.removed.size()) +
           " no longer listed\n";
    out += "time: " + durationText(cost.secondsAt(10)) + " at 10 Mbit/s, " +
           durationText(cost.secondsAt(100)) + " at 100 Mbit/s\n";
    return out;
}

std::string CostReport::json(const PatchCost &cost)
{
    std::string out = "{\n  \"lists\": {\"names\": [";
    // The comma goes before each element but the first, since JSON allows none after the last.
    for (std::size_t i = 0; i < cost.lists.size(); ++i)
        out += (i ? ", " : "") + jsonString(cost.lists[i]);
    out += "], \"bytes\": " + number(cost.listBytes) +
           ", \"requests\": " + number(cost.lists.size()) + "},\n  \"files\": [";
    for (std::size_t i = 0; i < cost.files.size(); ++i) {
        const FileCost &file = cost.files[i];
        out += (i ? ",\n    " : "\n    ");
        out += "{\"path\": " + jsonString(file.path) + ", \"how\": \"" + wayName(file.way) +
               "\", \"size\": " + number(file.size) + ", \"bytes\": " + number(file.bytes()) +
               ", \"requests\": " + number(file.requests()) +
               ", \"indexAsked\": " + (file.indexAsked ? "true" : "false") +
               ", \"indexBytes\": " + number(file.indexBytes) +
               ", \"ranges\": " + number(file.ranges);
        // The key is left out when there is no reason to give, so readers must treat it as
        // optional.
        if (!file.whyWhole.empty())
            out += ", \"whyWhole\": " + jsonString(file.whyWhole);
        out += '}';
    }
    // With no files the bracket closes on the same line, giving "files": []; otherwise it goes on
    // a line of its own after the last entry.
    out += cost.files.empty() ? "],\n  \"removed\": [" : "\n  ],\n  \"removed\": [";
    for (std::size_t i = 0; i < cost.removed.size(); ++i)
        out += (i ? ", " : "") + jsonString(cost.removed[i]);
    out += "],\n  \"unchanged\": " + number(cost.unchanged) +
           ",\n  \"total\": {\"bytes\": " + number(cost.totalBytes()) +
           ", \"requests\": " + number(cost.totalRequests()) +
           ", \"secondsAt10Mbit\": " + seconds(cost.secondsAt(10)) +
           ", \"secondsAt100Mbit\": " + seconds(cost.secondsAt(100)) + "}\n}\n";
    return out;
}
