#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What one published file costs a player, as the patcher fetches it.
struct FileCost
{
    enum class Way {
        New,          // not installed: fetched whole
        Whole,        // installed but different: fetched whole
        ChangedBytes, // built from the installed file: the index and some ranges
    };

    std::string path; // the local path, as the patcher names the file
    Way way = Way::New;
    std::uint64_t size = 0;       // of the new file
    std::uint64_t indexBytes = 0; // the chunk index, when the patcher asks for one
    bool indexAsked = false;      // also when the server has none (a 404)
    std::uint64_t rangeBytes = 0; // ChangedBytes: bytes of the ranges
    std::size_t ranges = 0;
    // Whole after an index was asked for: why the changed bytes did not do.
    std::string whyWhole;

    std::uint64_t bytes() const;
    std::size_t requests() const;
};

/// Everything a player whose installation is OLD_DIR downloads to reach
/// NEW_DIR.
struct PatchCost
{
    std::vector<std::string> lists; // the list files each run fetches
    std::uint64_t listBytes = 0;
    std::vector<FileCost> files;      // in list order
    std::vector<std::string> removed; // listed in OLD_DIR, not in NEW_DIR
    std::size_t unchanged = 0;

    std::uint64_t totalBytes() const;
    std::size_t totalRequests() const;
    // At a line rate of megabits per second, requests' own time left out.
    double secondsAt(double megabitsPerSecond) const;
};

/// Works out what a patch costs from two folders that `make` wrote, with the
/// patcher's own rules: which files it fetches, which it builds from the
/// installed file (an installed regular file of 8 MiB or more, an index
/// beside the new one), how it cuts the old file and which ranges it merges
/// (verify/deltaplan, the code the patcher runs), and when it gives up on
/// changed bytes (more than half of the file). Reads the lists, the new
/// indexes and every changed big file of OLD_DIR once; nothing is written.
class CostPlanner
{
public:
    CostPlanner(std::string oldDirectory, std::string newDirectory);

    // False with errorString() set when a list is missing or a file cannot be
    // read.
    bool plan(PatchCost *cost);
    const std::string &errorString() const { return error; }

    // The patcher's threshold for building a file from its installed version.
    static constexpr std::uint64_t minimumOldSize = 8 * 1024 * 1024;

private:
    bool planChangedFile(FileCost *file, const std::string &newDigest);
    std::string oldPath(const std::string &localPath) const;
    std::string newPath(const std::string &relativePath) const;

    std::string oldDirectory;
    std::string newDirectory;
    std::string error;
};
