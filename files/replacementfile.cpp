/*
 * Writes a target's new content to a temporary part in the same folder and puts it in place by a
 * rename, so the target keeps its old content until commit(). open() checks the target and creates
 * the part, or continues an earlier one that has a resume note. The writing and reading methods
 * work between open() and the end, which is commit() for success, keep() to leave the part for a
 * later run, or discard(). folder, file and open_ carry that state; written is the length of
 * content the part is taken to hold.
 */
#include "files/replacementfile.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "files/namedigest.h"
#include "files/openfolders.h"

namespace {

// A note is a validator such as an ETag; anything longer is not one.
constexpr std::size_t maxNoteSize = 1024;

constexpr std::string_view namePrefix = ".corvan2-";
constexpr std::string_view partEnding = ".part";
constexpr std::string_view noteEnding = ".note";
constexpr std::size_t hashDigits = 16;

// 64 bits of the name's SHA-256: two names of one folder meeting here is
// not a case worth a longer name.
std::string nameHash(std::string_view name)
{
    return sha256TextOf(name).substr(0, hashDigits);
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The slash stays with the folder, so folder plus name is the path again: "a/b.txt" gives "a/" and
// "b.txt". Both views point into target.
std::pair<std::string_view, std::string_view> splitFolder(std::string_view target)
{
    const std::size_t slash = target.find_last_of("/\\");
    if (slash == std::string_view::npos)
        return {std::string_view(), target};
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

} // namespace

std::string ReplacementFile::temporaryNameFor(std::string_view name)
{
    return std::string(namePrefix) + nameHash(name) + std::string(partEnding);
}

std::string ReplacementFile::noteNameFor(std::string_view name)
{
    return std::string(namePrefix) + nameHash(name) + std::string(noteEnding);
}

std::string ReplacementFile::temporaryPathFor(std::string_view target)
{
    const auto [folder, name] = splitFolder(target);
    return std::string(folder) + temporaryNameFor(name);
}

std::string ReplacementFile::notePathFor(std::string_view target)
{
    const auto [folder, name] = splitFolder(target);
    return std::string(folder) + noteNameFor(name);
}

bool ReplacementFile::isTemporaryName(std::string_view name)
{
    // The old names need a target's name in front.
    if (endsWith(name, legacySuffix))
        return name.size() > std::string_view(legacySuffix).size();
    if (endsWith(name, legacyNoteSuffix))
        return name.size() > std::string_view(legacyNoteSuffix).size();
    // The exact length comes first and keeps the cuts below in range: 9 for the prefix, 16 digits
    // and 5 for either ending make 30. Capital digits are refused, as nameHash() yields lowercase
    // ones.
    if (name.size() != namePrefix.size() + hashDigits + partEnding.size() ||
        name.substr(0, namePrefix.size()) != namePrefix ||
        !(endsWith(name, partEnding) || endsWith(name, noteEnding)))
        return false;
    for (const char c : name.substr(namePrefix.size(), hashDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

ReplacementFile::~ReplacementFile()
{
    // Still set when neither commit() nor keep() ended the work: the abandoned part and its note
    // are then removed.
    if (open_)
        discard();
}

bool ReplacementFile::isOpen() const
{
    return open_;
}

std::string ReplacementFile::temporaryPath() const
{
    return folderPath + temporaryName;
}

bool ReplacementFile::fail(Failure failure, const std::string &text)
{
    lastFailure = failure;
    error = text;
    moveError = 0;
    return false;
}

// The results of an earlier target are reset before the first check, and open_ is set last, so
// after a failure the writing methods refuse to work.
bool ReplacementFile::open(std::string_view target, bool reuse, OpenFolders *folders)
{
    if (open_)
        discard();
    lastFailure = Failure::None;
    moveError = 0;
    error.clear();
    note.clear();
    written = 0;
    targetExists = false;
    noteMayExist = true;

    const std::size_t slash = target.find_last_of("/\\");
    folderPath =
        slash == std::string_view::npos ? std::string() : std::string(target.substr(0, slash + 1));
    name = std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
    // Opening a folder as a file fails as it would for open(): EISDIR.
    if (name.empty() || name == "." || name == "..")
        return fail(Failure::SystemError, std::generic_category().message(EISDIR));
    temporaryName = temporaryNameFor(name);
    noteName = noteNameFor(name);

    const bool folderOpen = folders ? folders->open(folderPath, &folder)
                                    : folder.open(folderPath, FolderHandle::Mode::OpenExisting);
    if (!folderOpen) {
        if (folder.failure() == FolderHandle::Failure::Link)
            return fail(Failure::Link, "The path leads through a link");
        return fail(Failure::SystemError, folder.errorString());
    }
    if (!checkTarget() || !openTemporary(reuse))
        return false;
    open_ = true;
    return true;
}

// Decides whether the name may be replaced. For a regular file it keeps the permissions, which
// commit() gives to the part; links, folders and special files end open() before a part is made.
bool ReplacementFile::checkTarget()
{
    const FolderHandle::Entry target = folder.entry(name);
    switch (target.type) {
    case FolderHandle::Entry::Type::Missing:
        targetExists = false;
        return true;
    case FolderHandle::Entry::Type::Regular:
        targetExists = true;
        targetMode = target.permissions;
        targetBytes = target.stamp.size;
        return true;
    case FolderHandle::Entry::Type::Link:
        return fail(Failure::Link, "The file is a link");
    case FolderHandle::Entry::Type::Folder:
        return fail(Failure::SystemError, std::generic_category().message(EISDIR));
    case FolderHandle::Entry::Type::Other:
        return fail(Failure::NotRegular, "The file is no regular file");
    case FolderHandle::Entry::Type::Unknown:
        break;
    }
    return fail(Failure::SystemError, folder.errorString());
}

// A part that an earlier version left under the old names is moved to the
// new ones, unless a part is there already: the newer one wins.
void ReplacementFile::takeOverLegacyPart()
{
    const std::string legacyPart = name + legacySuffix;
    const std::string legacyNote = name + legacyNoteSuffix;
    using Type = FolderHandle::Entry::Type;
    // A new name that is a link or cannot be examined counts as taken too, so nothing is moved
    // over it.
    if (folder.entry(legacyPart).type != Type::Regular ||
        folder.entry(temporaryName).type != Type::Missing)
        return;
    // Note first: a part without its note is never continued.
    if (folder.entry(legacyNote).type == Type::Regular && folder.rename(legacyNote, noteName))
        folder.rename(legacyPart, temporaryName);
}

bool ReplacementFile::openTemporary(bool reuse)
{
    if (reuse)
        takeOverLegacyPart();
    // Most targets have no part: creating one at once costs one call, and
    // only a name that is taken needs a closer look. A note whose part is
    // gone (a stop between their removals) must not outlive the new part.
    if (folder.openFile(temporaryName, FolderHandle::Access::CreateNew, &file)) {
        removeNote();
        return true;
    }
    if (reuse && continuePart())
        return true;
    // Whatever an earlier run left under these names goes first; removing
    // a link removes the link itself, never what it points to.
    removeSideFiles();
    if (!folder.openFile(temporaryName, FolderHandle::Access::CreateNew, &file))
        return fail(Failure::SystemError, file.errorString());
    return true;
}

bool ReplacementFile::continuePart()
{
    if (!folder.openFile(temporaryName, FolderHandle::Access::ReadWrite, &file))
        return false;
    // Gives the length to resume from and also puts the position at the end, so the next write()
    // appends. A failure gives -1, which the test below turns down like an empty part.
    written = file.seekToEnd();
    NativeFile noteFile;
    if (folder.openFile(noteName, FolderHandle::Access::Read, &noteFile)) {
        char buffer[maxNoteSize];
        const std::int64_t size = noteFile.read(buffer, sizeof buffer);
        if (size > 0)
            note.assign(buffer, std::size_t(size));
    }
    if (written > 0 && !note.empty())
        return true;
    written = 0;
    note.clear();
    file.close();
    return false;
}

void ReplacementFile::removeSideFiles()
{
    folder.remove(temporaryName);
    if (noteMayExist)
        removeNote();
}

void ReplacementFile::removeNote()
{
    // Stays true when the removal fails, so a later restart(), commit() or discard() tries again;
    // once false, they save the call.
    noteMayExist = !folder.removeIfPresent(noteName);
}

void ReplacementFile::closeTemporary()
{
    file.close();
}

// Replaces the note on disk; the member note keeps what open() read. A false leaves lastFailure
// and error alone, and the part stays open.
bool ReplacementFile::setResumeNote(const std::string &text)
{
    if (!open_ || text.size() > maxNoteSize)
        return false;
    folder.remove(noteName);
    // Set before the file is made, so a note that was only partly written is still removed later.
    noteMayExist = true;
    NativeFile noteFile;
    if (!folder.openFile(noteName, FolderHandle::Access::CreateNew, &noteFile))
        return false;
    return noteFile.writeAll(text.data(), text.size()) && noteFile.close();
}

bool ReplacementFile::write(const char *data, std::size_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    if (!file.writeAll(data, size))
        return fail(Failure::SystemError, file.errorString());
    written += std::int64_t(size);
    return true;
}

bool ReplacementFile::writeAt(std::int64_t offset, const char *data, std::size_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    if (!file.writeAllAt(offset, data, size))
        return fail(Failure::SystemError, file.errorString());
    // Writing inside the part does not lengthen it: with 100 written, 20 bytes at 10 leave 100,
    // while 20 bytes at 90 give 110.
    written = std::max(written, offset + std::int64_t(size));
    return true;
}

bool ReplacementFile::cutBack(std::int64_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    size = std::min(size, written);
    if (!file.truncate(size))
        return fail(Failure::SystemError, file.errorString());
    written = size;
    return true;
}

bool ReplacementFile::readBack(const std::function<bool(const char *, std::size_t)> &sink,
                               std::int64_t from)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // Large blocks: a delta reads back up to the whole file for its digest.
    constexpr std::size_t blockSize = 1024 * 1024;
    const std::unique_ptr<char[]> block(new char[blockSize]);
    // Reads up to written, each block limited to what is left: with 2.5 MiB written and from at 0,
    // full reads give 1 MiB, 1 MiB and 0.5 MiB. With from at or past written, sink is not called
    // and the result is true. A stop by the sink returns false without recording a failure.
    for (std::int64_t at = from; at < written;) {
        const std::int64_t got = file.readAt(
            at, block.get(), std::size_t(std::min<std::int64_t>(blockSize, written - at)));
        if (got < 0)
            return fail(Failure::SystemError, file.errorString());
        if (got == 0)
            return fail(Failure::SystemError, "The file is shorter than written");
        if (!sink(block.get(), std::size_t(got)))
            return false;
        at += got;
    }
    return true;
}

bool ReplacementFile::readAt(std::int64_t offset, char *data, std::size_t size)
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // Loops because one read may return less than asked; success means that all of size was
    // filled.
    while (size > 0) {
        const std::int64_t got = file.readAt(offset, data, size);
        if (got < 0)
            return fail(Failure::SystemError, file.errorString());
        if (got == 0)
            return fail(Failure::SystemError, "The file is shorter than written");
        data += got;
        size -= std::size_t(got);
        offset += got;
    }
    return true;
}

bool ReplacementFile::restart()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // Cuts to zero and moves the position there, so write() starts from the front. If this fails,
    // note and written stay as they were.
    if (!file.truncate())
        return fail(Failure::SystemError, file.errorString());
    // The note belonged to the dropped bytes and must not vouch for new ones.
    if (noteMayExist)
        removeNote();
    note.clear();
    written = 0;
    return true;
}

bool ReplacementFile::commit()
{
    if (!open_)
        return fail(Failure::SystemError, "The file is not open");
    // Works on the open file, so it has to come before close(); a new target keeps the mode the
    // part was created with.
    if (targetExists)
        file.setPermissions(targetMode);
    // Closing can report a write that failed late (NFS, quotas).
    if (!file.close()) {
        fail(Failure::SystemError, file.errorString());
        discard();
        return false;
    }
    // The rename replaces the name itself: a link or a hard-linked file
    // there is swapped out, never written through.
    if (!folder.rename(temporaryName, name)) {
        fail(Failure::SystemError, folder.errorString());
        // After fail(), which zeroes moveError, and before discard(), whose removals use the same
        // folder handle.
        moveError = folder.systemError();
        discard();
        return false;
    }
    // The note goes after the part has its final name; a stop in between leaves a lone note, which
    // openTemporary() clears when it makes a new part.
    if (noteMayExist)
        folder.remove(noteName);
    open_ = false;
    folder.close();
    return true;
}

// Gives up the part and its note and leaves the target alone. The names are removed through the
// folder handle, so without an open one that step is skipped.
void ReplacementFile::discard()
{
    closeTemporary();
    if (folder.isOpen())
        removeSideFiles();
    open_ = false;
    folder.close();
}

// Leaves the part and its note on disk for a later open() with reuse. Clearing open_ keeps the
// destructor from discarding them.
void ReplacementFile::keep()
{
    closeTemporary();
    open_ = false;
    folder.close();
}
