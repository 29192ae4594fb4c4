#include "files/folderhandle.h"

#include <system_error>

#include <windows.h>

#include "files/widepath.h"
#include "files/windowsstamp.h"

// Win32 has no *at() calls: the folder is its full path, in the \\?\ form so
// that paths beyond MAX_PATH work, and each level stays open without delete
// sharing, so nobody can rename a level away or put a junction in its place
// while the handle is open.

namespace {

constexpr const char *notOpen = "The folder is not open";

std::string systemText(DWORD code)
{
    return std::system_category().message(int(code));
}

bool isMissing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// One level below folder; a drive's root keeps its own "\\".
std::wstring join(const std::wstring &folder, const std::string &name)
{
    return folder + (folder.back() == L'\\' ? L"" : L"\\") + wideFromNarrow(name);
}

// Asked of the name as well as of the open handle: Wine opens a symbolic
// link's target even when told not to, and shows the link as a reparse point
// only by its name. On Windows both give the entry's own attributes.
bool nameIsReparsePoint(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

HANDLE handleOf(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

// The entry itself, a reparse point included, never its target.
HANDLE openEntry(const std::wstring &path, DWORD access, DWORD sharing)
{
    return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::wstring longPathForm(const std::wstring &full)
{
    if (full.compare(0, 4, L"\\\\?\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

} // namespace

void FolderHandle::closeLevels(const std::vector<std::intptr_t> &levels)
{
    for (const std::intptr_t level : levels)
        CloseHandle(handleOf(level));
}

bool FolderHandle::isMissingError(unsigned long systemError)
{
    return isMissing(DWORD(systemError));
}

bool FolderHandle::failWithSystemError()
{
    lastSystemError = GetLastError();
    error = systemText(lastSystemError);
    return false;
}

bool FolderHandle::openCurrentFolder()
{
    const DWORD size = GetFullPathNameW(L".", 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(L".", size, full.data(), nullptr);
    if (size == 0 || length == 0 || length >= size)
        return fail(Failure::SystemError, systemText(GetLastError()));
    full.resize(length);
    if (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    path = longPathForm(full);
    const HANDLE current = openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (current == INVALID_HANDLE_VALUE)
        return fail(Failure::SystemError, systemText(GetLastError()));
    levels.assign(1, reinterpret_cast<std::intptr_t>(current));
    return true;
}

bool FolderHandle::enter(const std::string &name, Mode mode)
{
    const std::wstring next = join(path, name);
    if (mode == Mode::CreateMissing && !CreateDirectoryW(next.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD code = GetLastError();
        return fail(isMissing(code) ? Failure::Missing : Failure::SystemError, systemText(code));
    }
    // Listing access makes the sharing count: a handle that asks for
    // attributes alone would not keep others from renaming the folder.
    const HANDLE level = openEntry(next, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (level == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return fail(isMissing(code) ? Failure::Missing : Failure::SystemError, systemText(code));
    }
    levels.push_back(reinterpret_cast<std::intptr_t>(level));
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(level, &information))
        return fail(Failure::SystemError, systemText(GetLastError()));
    // Junctions and symbolic links are both reparse points; the patcher
    // runs elevated, so following one could write anywhere.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || nameIsReparsePoint(next))
        return fail(Failure::Link, "A folder on the way is a link");
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(Failure::NotAFolder, "A part of the path is not a folder");
    path = next;
    return true;
}

FolderHandle::Entry FolderHandle::entry(const std::string &name)
{
    Entry found;
    if (path.empty()) {
        error = notOpen;
        found.type = Entry::Type::Unknown;
        return found;
    }
    const std::wstring full = join(path, name);
    const HANDLE handle = openEntry(full, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (!isMissing(code)) {
            error = systemText(code);
            found.type = Entry::Type::Unknown;
        }
        return found;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        failWithSystemError();
        found.type = Entry::Type::Unknown;
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
               nameIsReparsePoint(full)) {
        found.type = Entry::Type::Link;
    } else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        found.type = Entry::Type::Folder;
    } else if (GetFileType(handle) != FILE_TYPE_DISK) {
        found.type = Entry::Type::Other;
    } else if (stampFromHandle(handle, &found.stamp)) {
        found.type = Entry::Type::Regular;
    } else {
        failWithSystemError();
        found.type = Entry::Type::Unknown;
    }
    CloseHandle(handle);
    return found;
}

bool FolderHandle::openFile(const std::string &name, Access access, NativeFile *file,
                            FileStamp *stamp)
{
    file->close();
    if (path.empty()) {
        file->error = notOpen;
        return false;
    }
    const std::wstring full = join(path, name);
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = INVALID_HANDLE_VALUE;
    switch (access) {
    case Access::Read:
        handle = CreateFileW(full.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        break;
    case Access::ReadWrite:
        handle = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             flags, nullptr);
        break;
    case Access::CreateNew:
        handle = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             flags | FILE_ATTRIBUTE_NORMAL, nullptr);
        break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        file->systemFailure();
        return false;
    }
    file->native = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        file->systemFailure();
        file->close();
        return false;
    }
    if ((information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        file->close();
        file->error = "The file is no regular file";
        return false;
    }
    if (stamp && !file->stamp(stamp)) {
        file->close();
        return false;
    }
    return true;
}

bool FolderHandle::rename(const std::string &from, const std::string &to)
{
    if (path.empty())
        return fail(Failure::SystemError, notOpen);
    return MoveFileExW(join(path, from).c_str(), join(path, to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
           failWithSystemError();
}

bool FolderHandle::remove(const std::string &name)
{
    if (path.empty())
        return fail(Failure::SystemError, notOpen);
    // DeleteFileW removes a symbolic link itself, not its target.
    return DeleteFileW((join(path, name)).c_str()) || failWithSystemError();
}

std::vector<std::string> FolderHandle::regularFileNames()
{
    std::vector<std::string> names;
    if (path.empty())
        return names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(join(path, "*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (found.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            continue;
        std::string name;
        if (narrowFromWide(found.cFileName, &name))
            names.push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}
