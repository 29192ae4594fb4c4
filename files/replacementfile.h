#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "files/folderhandle.h"
#include "files/nativefile.h"

class OpenFolders;

/// A new version of a file of the installation, written to a temporary file
/// beside it and moved over it only once it is complete and checked
/// (commit()). Until then the old file stays as it was; discard() removes the
/// temporary file, keep() leaves it for a later try to continue.
///
/// Nothing is ever opened, written or removed through a link: the folders on
/// the way are opened without following links (FolderHandle), the temporary
/// file is created exclusively and never through a link, and a target that is
/// a link or no regular file (a folder, a FIFO, a device) is refused without
/// being opened. A target with several hard links is replaced, never written
/// through.
class ReplacementFile
{
public:
    enum class Failure {
        None,
        Link,        // the target or a folder on the way is a link
        NotRegular,  // the target is a FIFO, a device or a socket
        SystemError, // errorString() has the system's text (a folder: EISDIR)
    };

    // A temporary file is named ".corvan2-" + 16 hexadecimal digits derived
    // from its target's name + ".part", its resume note the same with
    // ".note": a fixed 30 bytes, so a target whose name fills the file
    // system's 255 bytes still has room beside it, and the next start finds
    // the part again by the target's name.
    static std::string temporaryNameFor(std::string_view name);
    static std::string noteNameFor(std::string_view name);
    // The same for a relative target path: the folder part stays.
    static std::string temporaryPathFor(std::string_view target);
    static std::string notePathFor(std::string_view target);
    // What versions before these names left: NAME.corvan2-download and
    // NAME.corvan2-download-resume. open() with reuse takes such a part over.
    static constexpr const char *legacySuffix = ".corvan2-download";
    static constexpr const char *legacyNoteSuffix = ".corvan2-download-resume";
    // True for the names of our temporary files and notes, either scheme.
    static bool isTemporaryName(std::string_view name);

    ReplacementFile() = default;
    ~ReplacementFile(); // discards unless committed or kept
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Starts a new version of target, a relative path in the file system's
    // narrow encoding. With reuse, a temporary file left by an earlier try is
    // continued (see size() and resumeNote()); otherwise it starts empty.
    // With folders, the target's folder is taken from there (and walked
    // only when it has no handle on it yet).
    bool open(std::string_view target, bool reuse = false, OpenFolders *folders = nullptr);
    bool isOpen() const;

    // The size of the regular file that open() found under the target's
    // name (the version this one replaces); -1 when there was none.
    std::int64_t targetSize() const { return targetExists ? targetBytes : -1; }

    // Bytes in the temporary file: more than 0 only when an earlier try's
    // file was reused.
    std::int64_t size() const { return written; }
    // What an earlier try noted for continuing (see setResumeNote()).
    const std::string &resumeNote() const { return note; }
    // Keeps a short text beside the temporary file for a later try, e.g. the
    // server's validator for a ranged request.
    bool setResumeNote(const std::string &text);

    bool write(const char *data, std::size_t size);
    // Writes at offset, for a file assembled out of order: a gap left before
    // it reads as zeros, size() grows to the furthest byte written. write()
    // goes on only after cutBack() or restart().
    bool writeAt(std::int64_t offset, const char *data, std::size_t size);
    // Keeps the first size bytes (at most size()) and the resume note.
    bool cutBack(std::int64_t size);
    // Hands the temporary file's bytes, from offset from to size(), to sink
    // in blocks; sink returns false to stop early. Safe to call from another
    // thread while nothing else uses this object.
    bool readBack(const std::function<bool(const char *, std::size_t)> &sink,
                  std::int64_t from = 0);
    // Reads exactly size bytes at offset, all of them written before.
    bool readAt(std::int64_t offset, char *data, std::size_t size);
    // Empties the temporary file and drops its resume note, e.g. when the
    // server sends the whole file instead of the rest.
    bool restart();
    // Moves the temporary file over the target; the target's permission bits
    // carry over to the new version.
    bool commit();
    void discard();
    void keep();

    Failure failure() const { return lastFailure; }
    const std::string &errorString() const { return error; }
    // The system's code when commit() could not move the file in place,
    // e.g. on Windows a target another process holds open; 0 otherwise.
    unsigned long commitError() const { return moveError; }
    // The temporary file's path, relative like the target's.
    std::string temporaryPath() const;

private:
    bool fail(Failure failure, const std::string &text);
    bool checkTarget();
    bool openTemporary(bool reuse);
    void takeOverLegacyPart();
    bool continuePart();
    void removeSideFiles();
    void removeNote();
    void closeTemporary();

    FolderHandle folder;
    std::string folderPath; // with its trailing "/", or empty
    std::string name;
    std::string temporaryName;
    std::string noteName;
    std::string note;
    std::int64_t written = 0;
    bool targetExists = false;
    unsigned targetMode = 0;
    std::int64_t targetBytes = 0;
    // False only while this object knows that no note lies beside the part:
    // a note nobody wrote needs no removal.
    bool noteMayExist = true;
    NativeFile file;
    bool open_ = false;
    Failure lastFailure = Failure::None;
    std::string error;
    unsigned long moveError = 0;
};
