// The file layer's Windows half, run under Wine (run-under-wine.sh) or on
// Windows itself. Plain C++: no Qt and no OpenSSL are built for MinGW here.
//
// The script makes "linked-folder" and "linked-file" beforehand, POSIX
// symbolic links that Wine shows as reparse points; Win32 cannot make them
// without rights that Wine does not model. What the platform cannot set up is
// printed as "NOT SHOWN: ..." and never counted as passed.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "files/folderhandle.h"
#include "files/localfile.h"
#include "files/partsweep.h"
#include "files/replacementfile.h"
#include "files/runningfile.h"
#include "files/widepath.h"

namespace {

// Decides the exit code of main(). Just check() raises it, so what notShown() prints does not fail
// the run.
int failures = 0;
int checks = 0;
// Keeps the pointer and not a copy: set it to a string literal, at the start of each case, so that
// messages name the right one.
const char *currentCase = "";

// Counts and reports, but does not end the case. Where the next steps make no sense after a
// failure, the case has to return by itself, as runningProgramIsSetAside() does when its process
// does not start.
void check(bool ok, const char *what, int line)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("FAIL %s (line %d): %s\n", currentCase, line, what);
    }
}
// A macro, so that the message shows the condition's text and the caller's line. A comma outside
// round brackets would split the argument, and braces do not protect it. The lambdas below work
// because they stand inside a call's brackets.
#define CHECK(condition) check((condition), #condition, __LINE__)

void notShown(const char *what)
{
    std::printf("NOT SHOWN %s: %s\n", currentCase, what);
}

std::wstring wide(const std::string &narrow)
{
    return wideFromNarrow(narrow);
}

// CREATE_ALWAYS empties an existing file and keeps its identity, which stampsFollowWrites() relies
// on. With no sharing allowed, the call fails while another handle has the file open for reading
// or writing.
bool writeFile(const std::wstring &path, const std::string &content)
{
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    // A short write counts as a failure too, so a true result means that the whole content was
    // accepted.
    const bool ok = WriteFile(file, content.data(), DWORD(content.size()), &done, nullptr) &&
                    done == content.size();
    CloseHandle(file);
    return ok;
}

// The whole file, or "<missing>".
std::string readFile(const std::wstring &path)
{
    // Sharing everything lets a case look at a file that another handle still holds, as long as
    // that handle shares reading. Any failed open gives "<missing>", not just a file that is
    // absent.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string content;
    char block[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so the count has to end the loop.
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0)
        content.append(block, got);
    CloseHandle(file);
    return content;
}

// True for folders as well, and for a link itself whatever it points to.
bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Names in a folder that start with prefix.
std::vector<std::wstring> namesStartingWith(const std::wstring &folder, const std::wstring &prefix)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // A folder that cannot be searched gives an empty list, just as one without a match does.
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        // compare() stops at the end of a name shorter than the prefix, so such a name simply does
        // not match.
        if (std::wstring(found.cFileName).compare(0, prefix.size(), prefix) == 0)
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool isReparsePoint(const wchar_t *path)
{
    const DWORD attributes = GetFileAttributesW(path);
    // The error value has all bits set, so without the first test a missing path would pass for a
    // reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Takes one target through commit, discard, a failed commit, and a part kept and continued. Each
// ReplacementFile lives in its own block, so its destructor has run before the folder is searched
// for leftovers. The "data" folder made here is used again by namesBeyondAscii().
void replacingKeepsTheOldFileWhole()
{
    currentCase = "replacing";
    // Fails if the folder is already there, so the program needs a working folder without the
    // remains of an earlier run.
    CHECK(CreateDirectoryW(L"data", nullptr));
    CHECK(writeFile(L"data\\a.bin", "old version"));
    {
        ReplacementFile file;
        CHECK(file.open("data\\a.bin"));
        CHECK(file.write("new ", 4) && file.write("version", 7));
        // What has been written must not show under the target's name before commit().
        CHECK(readFile(L"data\\a.bin") == "old version");
        std::string back;
        // The content may come in several blocks, so the callback appends instead of assigning.
        CHECK(file.readBack([&](const char *data, std::size_t size) {
            back.append(data, size);
            return true;
        }));
        CHECK(back == "new version");
        CHECK(file.commit());
    }
    CHECK(readFile(L"data\\a.bin") == "new version");
    CHECK(namesStartingWith(L"data", L".corvan2-").empty());

    {
        ReplacementFile file;
        // The same target as above, now with a forward slash: both separators have to work.
        CHECK(file.open("data/a.bin"));
        CHECK(file.write("discarded", 9));
        file.discard();
    }
    CHECK(readFile(L"data\\a.bin") == "new version");
    CHECK(namesStartingWith(L"data", L".corvan2-").empty());

    // Another process holding the file without delete sharing makes the
    // move fail: the old version stays whole, the new one goes.
    {
        ReplacementFile file;
        CHECK(file.open("data\\a.bin"));
        CHECK(file.write("blocked", 7));
        // Opened after the writes, so that it is commit() that meets the obstacle and not open().
        const HANDLE holder = CreateFileW(L"data\\a.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        CHECK(holder != INVALID_HANDLE_VALUE);
        CHECK(!file.commit());
        CHECK(file.failure() == ReplacementFile::Failure::SystemError);
        CHECK(!file.errorString().empty());
        // Has to be closed here, or the commit of the continued part further down would fail as
        // well.
        CloseHandle(holder);
    }
    CHECK(readFile(L"data\\a.bin") == "new version");
    CHECK(namesStartingWith(L"data", L".corvan2-").empty());

    // A part kept with its note is continued by the next open.
    {
        ReplacementFile file;
        CHECK(file.open("data\\a.bin"));
        CHECK(file.write("first half|", 11));
        CHECK(file.setResumeNote("\"etag-1\""));
        file.keep();
    }
    {
        ReplacementFile file;
        // The second argument asks to continue a kept part. The 11 bytes of "first half|" are then
        // already there, and write() goes on behind them.
        CHECK(file.open("data\\a.bin", true));
        CHECK(file.size() == 11);
        CHECK(file.resumeNote() == "\"etag-1\"");
        CHECK(file.write("second half", 11));
        CHECK(file.commit());
    }
    CHECK(readFile(L"data\\a.bin") == "first half|second half");

    // A folder under the target's name is refused, not replaced.
    CHECK(CreateDirectoryW(L"data\\folder.bin", nullptr));
    ReplacementFile onFolder;
    CHECK(!onFolder.open("data\\folder.bin"));
    CHECK(exists(L"data\\folder.bin"));
}

// A file built from chunks lands out of order: a gap reads as zeros until
// it is filled, and a break keeps the start with its note.
void assembledOutOfOrder()
{
    currentCase = "out of order";
    CHECK(writeFile(L"pack.bin", "old pack"));
    {
        ReplacementFile file;
        // Asks to continue although nothing was kept for this target: the file then starts empty,
        // as the size below shows.
        CHECK(file.open("pack.bin", true));
        CHECK(file.writeAt(6, "world", 5));
        // The size is the end of the furthest write, 6 + 5 = 11, with the unwritten gap counted
        // in.
        CHECK(file.size() == 11);
        std::string back;
        CHECK(file.readBack([&](const char *data, std::size_t size) {
            back.append(data, size);
            return true;
        }));
        CHECK(back == std::string(6, '\0') + "world");
        CHECK(file.writeAt(0, "hello ", 6));
        // Emptied because the callback appends. The 6 passed below is the offset to start from, so
        // just bytes 6 to 10 come back.
        back.clear();
        CHECK(file.readBack(
            [&](const char *data, std::size_t size) {
                back.append(data, size);
                return true;
            },
            6));
        CHECK(back == "world");
        CHECK(file.setResumeNote("delta x"));
        // Drops "world" and leaves the 6 bytes of "hello ". The note set before the cut has to
        // survive it.
        CHECK(file.cutBack(6));
        CHECK(file.size() == 6);
        file.keep();
    }
    CHECK(readFile(L"pack.bin") == "old pack");
    {
        ReplacementFile file;
        CHECK(file.open("pack.bin", true));
        CHECK(file.size() == 6);
        CHECK(file.resumeNote() == "delta x");
        // Goes on at offset 6, behind the kept start, which makes "hello there".
        CHECK(file.write("there", 5));
        CHECK(file.commit());
    }
    CHECK(readFile(L"pack.bin") == "hello there");
}

// The junction that real Windows installs may carry: Wine 8 answers the
// request, if at all, with "not supported".
void tryJunction()
{
    currentCase = "junction";
    CHECK(CreateDirectoryW(L"junction", nullptr));
    // CreateFileW opens a folder just with the backup flag. The reparse flag makes it open the
    // folder itself and not what it may point to.
    const HANDLE folder =
        CreateFileW(L"junction", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        // REPARSE_DATA_BUFFER for a mount point, built by hand: MinGW does
        // not declare the structure.
        const std::wstring target = L"\\??\\C:\\windows";
        // An 8-byte header, four 16-bit fields, the name with room for two terminators, and 8
        // spare bytes. The 14 characters of the target take 28 bytes, so the buffer has 8 + 8 + 32
        // + 8 = 56. It starts zeroed, so terminators and unset fields need no writing.
        std::vector<char> buffer(8 + 8 + (target.size() + 2) * sizeof(wchar_t) + 8, 0);
        // Low byte first, as Windows lays out its integers: 28 becomes 1C 00.
        const auto put16 = [&](std::size_t at, unsigned value) {
            buffer[at] = char(value & 0xff);
            buffer[at + 1] = char(value >> 8);
        };
        const unsigned nameBytes = unsigned(target.size() * sizeof(wchar_t));
        buffer[0] = char(0x03); // IO_REPARSE_TAG_MOUNT_POINT, 0xA0000003
        buffer[3] = char(0xA0);
        // Counts what follows the 8-byte header: 56 - 8 = 48.
        put16(4, unsigned(buffer.size() - 8));
        put16(8, 0);              // substitute name offset
        put16(10, nameBytes);     // substitute name length
        // Behind the first name and its 2-byte terminator: 28 + 2 = 30. Offsets count from the
        // start of the names at byte 16.
        put16(12, nameBytes + 2); // print name offset
        put16(14, 0);             // print name length
        std::memcpy(&buffer[16], target.data(), nameBytes);
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()),
                               nullptr, 0, &returned, nullptr);
        // Closed before the folder is opened again below: this handle shares nothing, and a
        // sharing error would hide the refusal being tested.
        CloseHandle(folder);
    }
    // Success of the request is not enough: the attribute has to show too, since it marks the
    // folder as a reparse point.
    if (!made || !isReparsePoint(L"junction")) {
        notShown("a junction cannot be made here (FSCTL_SET_REPARSE_POINT refused); the "
                 "symbolic-link cases stand in for it");
        return;
    }
    FolderHandle handle;
    CHECK(!handle.open("junction", FolderHandle::Mode::OpenExisting));
    CHECK(handle.failure() == FolderHandle::Failure::Link);
}

// Tries to open, write, read and remove through the links the script made, then looks at
// real-folder by its own name to see that nothing changed there. Without a visible folder link the
// case ends early. Without a visible file link just the checks on that link are left out.
void linksAreRefused()
{
    currentCase = "reparse points";
    if (!isReparsePoint(L"linked-folder")) {
        notShown("the script's symbolic link to a folder does not show as a reparse point");
        return;
    }
    const bool fileLinkShown = isReparsePoint(L"linked-file");
    if (!fileLinkShown)
        notShown("a symbolic link to a file does not show as a reparse point");
    // linked-folder points to real-folder, which holds a sentinel and a
    // part with one of our names.
    const std::string sentinel = readFile(L"real-folder\\sentinel.dat");
    CHECK(sentinel == "outside, keep me");

    FolderHandle folder;
    CHECK(!folder.open("linked-folder", FolderHandle::Mode::OpenExisting));
    CHECK(folder.failure() == FolderHandle::Failure::Link);
    // Here the link is in the middle of the path. CreateMissing must stop at it and not make
    // "deeper" in the folder behind it.
    CHECK(!folder.open("linked-folder\\deeper", FolderHandle::Mode::CreateMissing));
    CHECK(folder.failure() == FolderHandle::Failure::Link);
    CHECK(!exists(L"real-folder\\deeper"));

    // Writes.
    ReplacementFile throughFolder;
    // The file named here exists and is a regular one, so the refusal is about the folder on the
    // way to it.
    CHECK(!throughFolder.open("linked-folder\\sentinel.dat"));
    CHECK(throughFolder.failure() == ReplacementFile::Failure::Link);
    ReplacementFile overFile;
    if (fileLinkShown) {
        CHECK(!overFile.open("linked-file"));
        CHECK(overFile.failure() == ReplacementFile::Failure::Link);
    }

    // Reads.
    LocalFile local;
    CHECK(local.inspect("linked-folder\\sentinel.dat") == LocalFile::Kind::Link);
    if (fileLinkShown)
        CHECK(local.inspect("linked-file") == LocalFile::Kind::Link);

    // Removals.
    const std::string partName = ReplacementFile::temporaryNameFor("x.dat");
    // Written by its real path and under a name the sweep looks for, so a sweep that followed the
    // link would find it.
    CHECK(writeFile(L"real-folder\\" + wide(partName), "part"));
    PartSweep sweep;
    sweep.lookIn("linked-folder");
    CHECK(sweep.sweep() == 0);
    CHECK(readFile(L"real-folder\\" + wide(partName)) == "part");
    RunningFile running;
    // The new version has to exist, or replace() could fail for that reason instead of the link.
    CHECK(writeFile(L"real-folder\\new.exe", "new"));
    CHECK(!running.replace("linked-folder\\sentinel.dat", "linked-folder\\new.exe"));
    CHECK(readFile(L"real-folder\\sentinel.dat") == sentinel);
    CHECK(running.removeSetAside("linked-folder\\sentinel.dat") == 0);
}

// Tries the same rename while the folder is held open and after it is closed. The second has to
// succeed, which shows that the open handle was what prevented the first.
void openFoldersStayInPlace()
{
    currentCase = "open folder";
    CHECK(CreateDirectoryW(L"held", nullptr));
    FolderHandle folder;
    CHECK(folder.open("held", FolderHandle::Mode::OpenExisting));
    const bool moved = MoveFileW(L"held", L"held-elsewhere");
    if (moved) {
        notShown("a folder held open without delete sharing can still be renamed");
        // Moved back, so that the last rename finds the folder under its first name.
        MoveFileW(L"held-elsewhere", L"held");
    }
    folder.close();
    CHECK(MoveFileW(L"held", L"held-elsewhere"));
}

// Changes one file in ways that are harder and harder to notice: not at all, new content of the
// same size, the old write time put back, and another file under its name. Each inspect() takes a
// new stamp, which the later reads are held to.
void stampsFollowWrites()
{
    currentCase = "file stamp";
    CHECK(writeFile(L"stamped.dat", "first content"));
    LocalFile file;
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    const FileStamp first = file.stamp();
    CHECK(first.size == 13);
    CHECK(first.modifiedSeconds != 0);
    CHECK(first.changedSeconds != 0);
    // Zero is reported and not failed: the field then cannot tell two volumes apart, but the other
    // fields still count.
    if (first.device == 0)
        notShown("the volume serial number is 0");
    if (first.inode == 0)
        notShown("the file index is 0");

    // Untouched: the same stamp, and the content reads as that file's.
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    CHECK(file.stamp() == first);
    std::string content;
    CHECK(file.readAll(&content, 1024) && content == "first content");
    std::string streamed;
    CHECK(file.readEach([&](const char *data, std::size_t size) {
        streamed.append(data, size);
        return true;
    }) == LocalFile::ReadOutcome::Complete);
    CHECK(streamed == "first content");

    // Rewritten in place with the same size: the times move.
    Sleep(20);
    CHECK(writeFile(L"stamped.dat", "other content"));
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    const FileStamp rewritten = file.stamp();
    // Size and identity are the same, as the next two checks show, so the difference has to come
    // from the times.
    CHECK(rewritten != first);
    CHECK(rewritten.size == first.size);
    CHECK(rewritten.inode == first.inode);

    // Its last-write time put back: the change time still tells.
    const HANDLE handle = CreateFileW(L"stamped.dat", FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    CHECK(handle != INVALID_HANDLE_VALUE);
    FILETIME old;
    // Despite its name the field holds the whole 64-bit FILETIME value: its two halves go straight
    // back into the structure, and 0x01DA000012345678 would give a low part of 0x12345678 and a
    // high part of 0x01DA0000.
    old.dwLowDateTime = DWORD(first.modifiedSeconds & 0xffffffff);
    old.dwHighDateTime = DWORD(std::uint64_t(first.modifiedSeconds) >> 32);
    // Longer than the usual step of the system clock, about 16 ms, so the next change gets a
    // different time.
    Sleep(20);
    // The null arguments leave the creation and access times as they are.
    CHECK(SetFileTime(handle, nullptr, nullptr, &old));
    CloseHandle(handle);
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    CHECK(file.stamp().modifiedSeconds == first.modifiedSeconds);
    // SetFileTime has no argument for the change time, so this field still gives away a file whose
    // write time was put back.
    CHECK(file.stamp().changedSeconds != rewritten.changedSeconds);
    CHECK(file.stamp() != rewritten);

    // Swapped for another file: another identity. A stamp taken before a
    // change is no longer the file's: reading it is refused.
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    const FileStamp beforeSwap = file.stamp();
    // The same content and size as before, so neither can tell the two files apart.
    CHECK(writeFile(L"swap.dat", "other content"));
    CHECK(MoveFileExW(L"swap.dat", L"stamped.dat", MOVEFILE_REPLACE_EXISTING));
    // No inspect() since the swap: the remembered stamp belongs to the file that is gone, and both
    // ways of reading have to notice.
    CHECK(!file.readAll(&content, 1024));
    CHECK(file.readEach([](const char *, std::size_t) { return true; }) ==
          LocalFile::ReadOutcome::Unreadable);
    CHECK(file.inspect("stamped.dat") == LocalFile::Kind::Regular);
    // Both files existed side by side before the move, so they cannot have had the same index.
    CHECK(file.stamp().inode != beforeSwap.inode);
}

void namesBeyondAscii()
{
    currentCase = "names beyond ASCII";
    // Written with escapes, so that the name does not depend on the encoding the compiler assumes
    // for the source.
    const std::wstring name = L"Gr\u00fc\u00dfe-caf\u00e9.dat";
    std::string narrow;
    if (!narrowFromWide(name, &narrow)) {
        notShown("the ANSI code page cannot hold the Latin-1 test name");
        return;
    }
    // In UTF-8 the three letters beyond ASCII take two bytes each, so 14 characters become 17
    // bytes. With another code page the second half of the condition holds.
    CHECK(narrow.size() != name.size() || GetACP() != CP_UTF8);
    CHECK(wideFromNarrow(narrow) == name);
    {
        ReplacementFile file;
        CHECK(file.open("data\\" + narrow));
        CHECK(file.write("umlauts", 7));
        CHECK(file.commit());
    }
    // Written by the narrow name and read by the wide one: a wrong conversion would have made a
    // file with a different name.
    CHECK(readFile(L"data\\" + name) == "umlauts");
    LocalFile local;
    CHECK(local.inspect("data/" + narrow) == LocalFile::Kind::Regular);

    // A name the code page cannot hold is left out of a listing, not
    // turned into a look-alike narrow name.
    CHECK(writeFile(L"data\\\u65e5\u672c\u2215x.dat", "cjk"));
    FolderHandle folder;
    CHECK(folder.open("data", FolderHandle::Mode::OpenExisting));
    bool foundLatin = false;
    for (const std::string &found : folder.regularFileNames()) {
        foundLatin = foundLatin || found == narrow;
        // A conversion to the ANSI code page may put "?" for a character it lacks, and may turn
        // U+2215, which looks like a slash, into a real one. Either would name something else.
        // With UTF-8 the name fits and may be listed as it is.
        CHECK(found.find('?') == std::string::npos);
        CHECK(found.find('/') == std::string::npos);
    }
    CHECK(foundLatin);
}

// Creates, writes, reads and sweeps below a folder whose path is longer than MAX_PATH, to show
// that each of these works with such paths.
void pathsBeyondMaxPath()
{
    currentCase = "long paths";
    std::string folderPath;
    for (int level = 0; level < 6; ++level)
        folderPath += (level ? "\\" : "") + std::string(60, char('a' + level));
    // Six names of 60 characters and five separators make 365, above the 260 of MAX_PATH, while
    // each single name stays below the limit of 255.
    CHECK(folderPath.size() > MAX_PATH);
    FolderHandle folder;
    CHECK(folder.open(folderPath, FolderHandle::Mode::CreateMissing));
    const std::string target = folderPath + "\\long.dat";
    {
        ReplacementFile file;
        CHECK(file.open(target));
        CHECK(file.write("deep", 4));
        CHECK(file.commit());
    }
    LocalFile local;
    CHECK(local.inspect(target) == LocalFile::Kind::Regular);
    std::string content;
    CHECK(local.readAll(&content, 64) && content == "deep");
    {
        ReplacementFile file;
        CHECK(file.open(target));
        CHECK(file.write("half", 4));
        // Leaves a part behind on purpose, as work for the sweep below.
        file.keep();
    }
    PartSweep sweep;
    // The sweep is given the target and not its folder. It has to find the kept part from that,
    // and its count of 1 leaves out long.dat itself.
    sweep.listed(target);
    CHECK(sweep.sweep() == 1);
}

// Imitates a running program with handles of different sharing: with delete sharing the file can
// be renamed, without it neither renaming nor removing works. The steps build on each other, since
// the content and the set-aside files of one are the starting point of the next.
void runningFileIsSetAside()
{
    currentCase = "running file";
    CHECK(writeFile(L"patcher.exe", "old program"));
    CHECK(writeFile(L"patcher.exe.new", "new program"));
    // As the loader holds a running program: reading, with delete sharing.
    const HANDLE loader =
        CreateFileW(L"patcher.exe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    CHECK(loader != INVALID_HANDLE_VALUE);
    const std::wstring aside = wide(RunningFile::setAsideName("patcher.exe"));

    // The new version cannot be moved in: the old one comes back.
    RunningFile running;
    // The new version does not exist. After the failure the target has its old content and the
    // set-aside name is free again.
    CHECK(!running.replace("patcher.exe", "patcher.exe.missing"));
    CHECK(!running.errorString().empty());
    CHECK(readFile(L"patcher.exe") == "old program");
    CHECK(!exists(aside));

    CHECK(running.replace("patcher.exe", "patcher.exe.new"));
    CHECK(readFile(L"patcher.exe") == "new program");
    CHECK(!exists(L"patcher.exe.new"));
    CHECK(readFile(aside) == "old program");
    char first[3] = {};
    DWORD got = 0;
    // The handle belongs to the file and not to its name, so it still reads the old program after
    // the swap. The length is passed to the string because the array has no terminator.
    CHECK(ReadFile(loader, first, 3, &got, nullptr) && got == 3 && std::string(first, 3) == "old");

    // One still held without delete sharing stays for a later start.
    CHECK(writeFile(L"patcher.exe.old-1", "older"));
    const HANDLE busy = CreateFileW(L"patcher.exe.old-1", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    CHECK(busy != INVALID_HANDLE_VALUE);
    CHECK(writeFile(L"patcher.exe.old-x", "not ours"));
    // Closed before the removal: a file deleted while a handle is open may keep its name until
    // that handle is gone.
    CloseHandle(loader);
    // Just the copy set aside above counts. The busy file cannot be deleted, and the one ending in
    // "x" has no number.
    CHECK(running.removeSetAside("patcher.exe") == 1);
    CHECK(!exists(aside));
    CHECK(exists(L"patcher.exe.old-1"));
    CHECK(exists(L"patcher.exe.old-x"));
    CloseHandle(busy);
    CHECK(running.removeSetAside("patcher.exe") == 1);
    CHECK(!exists(L"patcher.exe.old-1"));

    // Held without delete sharing, the target cannot be set aside: nothing
    // changes.
    CHECK(writeFile(L"patcher.exe.new", "newer program"));
    const HANDLE locked = CreateFileW(L"patcher.exe", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    // Renaming needs delete access, which this handle does not share, so the first step already
    // fails.
    CHECK(!running.replace("patcher.exe", "patcher.exe.new"));
    CloseHandle(locked);
    CHECK(readFile(L"patcher.exe") == "new program");
    CHECK(readFile(L"patcher.exe.new") == "newer program");
    CHECK(namesStartingWith(L".", L"patcher.exe.old-") ==
          std::vector<std::wstring>{L"patcher.exe.old-x"});
}

// A copy of this program, started and left waiting, stands for the patcher
// replacing its own running executable.
void runningProgramIsSetAside()
{
    // Starts a copy of this program with --wait, replaces its file while it runs, then lets it end
    // and removes what was set aside. Two named events keep the processes in step: the copy sets
    // "ready" and waits for "stop".
    currentCase = "running program";
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A path that does not fit is cut, and the length returned is then the buffer's size, so
    // MAX_PATH itself means failure.
    CHECK(length > 0 && length < MAX_PATH);
    CHECK(CopyFileW(self, L"running.exe", FALSE));
    CHECK(writeFile(L"running.exe.new", "new program"));
    // Both events have to exist before the copy starts, because it just opens them and gives up if
    // they are absent.
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\filelayer-test-ready");
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, L"Local\\filelayer-test-stop");
    // A string of its own because CreateProcessW may write into the command line. Its first word
    // becomes argv[0], which gives the copy the two arguments main() looks for.
    std::wstring commandLine = L"running.exe --wait";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(L"running.exe", commandLine.data(), nullptr, nullptr, FALSE,
                                        0, nullptr, nullptr, &startup, &process);
    CHECK(started);
    if (!started)
        return;
    // Once the event is set, the copy has reached its own code, so its file is certainly in use.
    CHECK(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0);

    std::string aside = RunningFile::setAsideName("running.exe");
    // A probe, meant to fail. If it succeeds, the next lines put both files back as they were,
    // though running.exe is then a fresh copy and no longer the file of the running process.
    if (MoveFileExW(L"running.exe.new", L"running.exe", MOVEFILE_REPLACE_EXISTING)) {
        notShown("a running program can be replaced in place here, as Windows does not allow");
        MoveFileExW(L"running.exe", L"running.exe.new", MOVEFILE_REPLACE_EXISTING);
        CHECK(CopyFileW(self, L"running.exe", FALSE));
    }
    RunningFile running;
    CHECK(running.replace("running.exe", "running.exe.new"));
    CHECK(readFile(L"running.exe") == "new program");
    CHECK(exists(wide(aside)));
    // Remembered because the file can be removed just once: if it went here, the call after the
    // process has ended would find nothing to count.
    const int removedWhileRunning = running.removeSetAside("running.exe");
    if (removedWhileRunning != 0)
        notShown("a running program's file can be removed here, as Windows does not allow");
    SetEvent(stop);
    // The file can be deleted only after the process has ended, so wait for that and not just for
    // the event to be set.
    CHECK(WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(ready);
    CloseHandle(stop);
    if (removedWhileRunning == 0)
        CHECK(running.removeSetAside("running.exe") == 1);
    CHECK(!exists(wide(aside)));
}

// The copy started by runningProgramIsSetAside().
int waitUntilStopped()
{
    // Asks for just the right each event needs, to set the one and to wait for the other.
    // OpenEventW reports failure with null, which ends the copy with code 2.
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\filelayer-test-ready");
    const HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\filelayer-test-stop");
    if (!ready || !stop)
        return 2;
    SetEvent(ready);
    // The limit is longer than the 30 seconds the starting process waits, and it keeps a forgotten
    // copy from running forever. Code 3 means that nobody set the event.
    return WaitForSingleObject(stop, 60000) == WAIT_OBJECT_0 ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before everything else, so that the started copy runs no tests in the same folder.
    if (argc == 2 && std::strcmp(argv[1], "--wait") == 0)
        return waitUntilStopped();
    // Printed because the result of namesBeyondAscii() depends on it.
    std::printf("ANSI code page %u\n", GetACP());
    // Has to run before namesBeyondAscii(), which writes into the folder made here.
    replacingKeepsTheOldFileWhole();
    assembledOutOfOrder();
    tryJunction();
    linksAreRefused();
    openFoldersStayInPlace();
    stampsFollowWrites();
    namesBeyondAscii();
    pathsBeyondMaxPath();
    runningFileIsSetAside();
    runningProgramIsSetAside();
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
