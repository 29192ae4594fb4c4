#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/exclusionfilter.h"
#include "tools/pathrules.h"

/// A file found in a game directory.
struct ScannedFile
{
    std::string path;               // relative, "/" between levels, as it will be listed
    std::filesystem::path location; // where to read it
    std::uintmax_t size = 0;
};

/// What a scan of a game directory found. Paths are sorted in ascending
/// unsigned byte order, the order in which the patcher handles them; for
/// folders that puts every parent before its children.
struct TreeScan
{
    std::vector<ScannedFile> files;
    std::vector<std::string> folders;
    std::vector<RefusedPath> refused;
    std::vector<std::string> codePageWarnings; // published, but not plain ASCII
    std::vector<std::string> longNames;        // published, but a name is too long for players
    std::string error;                         // the I/O error that stopped the scan
};

/// Walks a game directory and sorts out what can be published: regular
/// files (and links to files inside the directory) with their folders, what
/// the patcher could not handle, and what the operator excluded (left out
/// without a word). Links to folders are not followed.
class TreeScanner
{
public:
    TreeScanner(std::filesystem::path root, ExclusionFilter filter);

    TreeScan scan() const;

private:
    bool scanFolder(const std::filesystem::path &folder, const std::string &prefix,
                    const std::filesystem::path &canonicalRoot, TreeScan &result) const;

    std::filesystem::path root;
    ExclusionFilter filter;
};
