#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The few file-system calls the kit's writers need, supplied per platform by
// newfile_posix.cpp and newfile_win.cpp.

enum class NewFileResult { Created, Exists, Failed };

// Creates path, which must not exist yet: an existing file, or a link planted
// under its name, is neither overwritten nor followed (Exists). Writes text
// and flushes it to the disk. ownerOnly: readable by the owner alone (a
// private key); otherwise the mode any plain new file gets. On Failed, *error
// says why and a file that was created is removed again.
NewFileResult createNewFile(const std::filesystem::path &path, std::string_view text,
                            bool ownerOnly, std::string *error);

// Moves from over to, replacing to in one step. False with *error set to the
// system's reason.
bool moveOver(const std::filesystem::path &from, const std::filesystem::path &to,
              std::string *error);

// Brings the folder's entries (e.g. the names moveOver() changed) to the disk.
void syncFolder(const std::filesystem::path &folder);
