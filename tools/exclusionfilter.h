#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Decides which paths of a game directory stay out of the patch lists: the
/// operator's glob patterns (globMatches(), "*" also matching "/"), each tried
/// against the relative path and against the base name, plus patchlist.txt,
/// folders.txt, patchlist.sig, the two serial records (patchlist.serial and
/// patchlist.serial.copy), the chunk indexes' folder (corvan2-chunks) and
/// this tool's temporary files at the top of the
/// directory, and what a patcher leaves in a directory that was once an
/// installation: its digest cache and lock file at the top, its temporary
/// downloads anywhere.
/// An excluded folder takes everything below it along.
class ExclusionFilter
{
public:
    void addPattern(const std::string &pattern);
    const std::vector<std::string> &patterns() const { return operatorPatterns; }

    // relativePath uses "/" between levels; baseName is its last component.
    bool isExcluded(std::string_view relativePath, std::string_view baseName) const;

    // Names this tool gives its temporary files in the directory it writes.
    static const char *temporaryPrefix() { return ".corvan2-patchkit-"; }

private:
    std::vector<std::string> operatorPatterns;
};
