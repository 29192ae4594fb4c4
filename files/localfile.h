#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "files/filestamp.h"
#include "files/folderhandle.h"
#include "files/nativefile.h"

/// A listed file of the installation, looked at without following a link at
/// any level and without opening anything but a regular file. A link (to
/// anywhere) is reported as such, not read through, and a FIFO or device at a
/// listed path can neither block the check nor be read.
///
/// One object may look at many files in turn; files of the same folder share
/// the folder's handle.
class LocalFile
{
public:
    enum class Kind {
        Missing,    // nothing under the name, or a level on the way is missing or no folder
        Regular,    // a regular file, reached without a link
        Link,       // the file itself or a folder on the way is a link
        NotRegular, // a folder, FIFO, device or socket
        Unknown,    // its status could not be read; errorString() says why
    };

    // Looks at a relative path, "/" or "\" between levels, in the file
    // system's narrow encoding. Opens nothing but folders.
    Kind inspect(std::string_view path);
    // The stamp of the file that inspect() last found Regular.
    const FileStamp &stamp() const { return status; }

    enum class ReadOutcome {
        Complete,   // every byte went to the sink, and the file stayed the same
        Unreadable, // no longer that file, a read failed, or it changed meanwhile
        Stopped,    // the sink said so
    };
    // Hands the content of the file that inspect() last found Regular to
    // sink, in blocks; sink returns false to stop. (Its digest is
    // fileDigest(LocalFile &), with the other digests above this layer.)
    ReadOutcome readEach(const std::function<bool(const char *, std::size_t)> &sink);

    // The whole content of the file that inspect() last found Regular, when
    // it is at most limit bytes and still that file.
    bool readAll(std::string *content, std::size_t limit);

    const std::string &errorString() const { return error; }

private:
    bool openFolder(std::string_view path);
    // Opens the file that inspect() found, if it still is that one.
    bool reopen(NativeFile *file);

    FolderHandle folder;
    std::string folderPath; // the folder the handle (or its failure) belongs to
    bool folderKnown = false;
    Kind folderFailure = Kind::Missing;
    std::string name;
    FileStamp status;
    std::string error;
};
