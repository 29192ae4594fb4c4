#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// One line of patchlist.txt.
struct ListedFile
{
    std::string path;   // the local name, relative, "/" between levels
    std::string digest; // 64 lowercase hex digits
};

/// Writes patchlist.txt and folders.txt in the form the patcher reads: LF
/// line ends, one entry a line, one blank between path and digest, entries in
/// ascending unsigned byte order (for folders, parents before children).
/// Paths are written as listedPathFor() gives them, so that "a b.dat" is
/// listed as "a%20b.dat" and "100%.txt" as "100%25.txt".
///
/// Each file is written in full to a temporary file beside it, flushed to the
/// disk and then renamed over the old one, so a web server never hands out
/// half a list. folders.txt is replaced first: new folders next to the old
/// patch list harm nobody, new files without their folders would fail.
class ListWriter
{
public:
    explicit ListWriter(std::filesystem::path directory);

    static std::string patchListText(std::vector<ListedFile> files);
    static std::string folderListText(std::vector<std::string> folders);

    // On failure returns false, sets *error and leaves the old lists as they were
    // (unless the failure came between the renames, which *error then says).
    // A signature text, when given, is written last, as patchlist.sig.
    bool write(const std::vector<ListedFile> &files, const std::vector<std::string> &folders,
               std::string *error, const std::string *signatureText = nullptr) const;

    // One file of the directory replaced the same way (write, flush,
    // rename), e.g. a chunk index; name may have a folder part.
    static bool replaceFile(const std::filesystem::path &directory, const std::string &name,
                            const std::string &text, std::string *error);

private:
    static bool writeTemporary(const std::filesystem::path &directory, const std::string &text,
                               std::string *temporaryPath, std::string *error);

    std::filesystem::path directory;
};
