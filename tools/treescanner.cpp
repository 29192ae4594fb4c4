/*
 * Walks a directory tree depth first and sorts every entry that is not excluded into publishable
 * files and folders, or refusals with a reason. scan() resolves the root once and hands one
 * TreeScan down through the recursive scanFolder(), which appends to it. A refused entry is
 * recorded and the walk goes on, while an I/O error fills result.error and unwinds all levels
 * through the false return. The lists are put into their final order only after a complete walk,
 * so after an error they are partial and unsorted.
 */
#include "tools/treescanner.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "tools/pathtext.h"

namespace fs = std::filesystem;

namespace {

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows folds letter case when it compares names; ASCII is what matters
// for the names this tool lets through without a warning.
std::string caseFolded(const std::string &name)
{
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), asciiUpper);
    return folded;
}

// Works on path components, so both paths must already be canonical. With root /srv/game, a target
// /srv/game2/a gives ../game2/a and counts as outside, which a plain prefix comparison would miss.
// The root itself gives "." and is not inside either.
bool isInside(const fs::path &target, const fs::path &canonicalRoot)
{
    const fs::path relative = target.lexically_relative(canonicalRoot);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::string ioError(const char *what, const fs::path &path, const std::error_code &error)
{
    return std::string(what) + " " + pathText(path) + ": " + error.message();
}

} // namespace

TreeScanner::TreeScanner(fs::path root, ExclusionFilter filter)
    : root(std::move(root))
    , filter(std::move(filter))
{}

TreeScan TreeScanner::scan() const
{
    TreeScan result;
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        result.error =
            error ? ioError("cannot read", root, error) : pathText(root) + " is not a directory";
        return result;
    }
    const fs::path canonicalRoot = fs::canonical(root, error);
    if (error) {
        result.error = ioError("cannot resolve", root, error);
        return result;
    }
    if (!scanFolder(root, std::string(), canonicalRoot, result))
        return result;

    // Walk order is not byte order of whole paths: folder "a" is visited before file "a.txt",
    // giving a/b, a.txt, but '.' sorts before '/', so the final order is a.txt, a/b.
    const auto byPath = [](const auto &a, const auto &b) { return a.path < b.path; };
    std::sort(result.files.begin(), result.files.end(), byPath);
    std::sort(result.folders.begin(), result.folders.end());
    std::sort(result.refused.begin(), result.refused.end(), byPath);
    std::sort(result.codePageWarnings.begin(), result.codePageWarnings.end());
    std::sort(result.longNames.begin(), result.longNames.end());
    return result;
}

bool TreeScanner::scanFolder(const fs::path &folder, const std::string &prefix,
                             const fs::path &canonicalRoot, TreeScan &result) const
{
    std::error_code error;
    std::vector<fs::path> children;
    fs::directory_iterator it(folder, error);
    // A failed increment also ends the loop, so the error test after it tells a complete listing
    // from a broken one.
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        children.push_back(it->path());
    if (error) {
        result.error = ioError("cannot read folder", folder, error);
        return false;
    }
    // Directory order is arbitrary; sorting makes the winner of a case clash the same on each run.
    // "A.dat" comes before "a.dat", so the latter is refused.
    std::sort(children.begin(), children.end(),
              [](const fs::path &a, const fs::path &b) { return a.native() < b.native(); });

    // Local to this call, because names can only clash within one folder.
    std::map<std::string, std::string> foldedNames; // folded -> first relative path
    for (const fs::path &child : children) {
        const std::string name = pathText(child.filename());
        const std::string path = prefix.empty() ? name : prefix + '/' + name;
        // Comes before any file system query, so an excluded entry that cannot be read does not
        // stop the scan, and an excluded folder is never entered.
        if (filter.isExcluded(path, name))
            continue;

        const fs::file_status linkStatus = fs::symlink_status(child, error);
        if (error) {
            result.error = ioError("cannot read", child, error);
            return false;
        }
        fs::file_status status = linkStatus;
        // A link is judged by its final target. One that leads to a regular file inside the root
        // goes on below as a file under the link's own name.
        if (fs::is_symlink(linkStatus)) {
            const fs::path target = fs::canonical(child, error);
            if (error) {
                result.refused.push_back({path, Refusal::SymlinkDangling, error.message()});
                error.clear();
                continue;
            }
            if (!isInside(target, canonicalRoot)) {
                result.refused.push_back({path, Refusal::SymlinkOutside, "-> " + pathText(target)});
                continue;
            }
            status = fs::status(target, error);
            if (error) {
                result.error = ioError("cannot read", target, error);
                return false;
            }
            if (fs::is_directory(status)) {
                result.refused.push_back({path, Refusal::DirectorySymlink, ""});
                continue;
            }
        }
        const bool isFolder = fs::is_directory(status);
        if (!isFolder && !fs::is_regular_file(status)) {
            result.refused.push_back({path, Refusal::SpecialFile, ""});
            continue;
        }

        const auto kind = isFolder ? PathRules::Kind::Folder : PathRules::Kind::File;
        if (const auto refusal = PathRules::checkName(name, kind, prefix.empty())) {
            result.refused.push_back({path, *refusal, ""});
            continue;
        }
        // Only names that passed the checks above are entered, so a refused entry cannot cause a
        // clash. Files and folders share the map.
        const auto [clash, isNew] = foldedNames.emplace(caseFolded(name), path);
        if (!isNew) {
            result.refused.push_back({path, Refusal::CaseClash, "and " + clash->second});
            continue;
        }
        if (PathRules::needsCodePageWarning(name))
            result.codePageWarnings.push_back(path);
        if (name.size() > PathRules::nameByteLimit)
            result.longNames.push_back(path);

        if (isFolder) {
            result.folders.push_back(path);
            if (!scanFolder(child, path, canonicalRoot, result))
                return false;
        } else {
            // Follows links, so a linked file gets its target's size.
            const std::uintmax_t size = fs::file_size(child, error);
            if (error) {
                result.error = ioError("cannot read", child, error);
                return false;
            }
            result.files.push_back({path, child, size});
        }
    }
    return true;
}
