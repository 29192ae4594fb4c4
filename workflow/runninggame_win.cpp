// Windows: a Toolhelp snapshot lists the processes, and each candidate's
// image path is asked for with the least access right there is.
#include "workflow/runninggame.h"

#include <vector>

#include <windows.h>

#include <tlhelp32.h>

namespace {

struct HandleClose
{
    HANDLE handle;
    ~HandleClose()
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// Narrow texts are in the system code page, as everywhere in the patcher.
std::wstring wideFromNarrow(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), int(text.size()), &wide[0], size);
    return wide;
}

std::string narrowFromWide(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), &narrow[0], size, nullptr,
                            nullptr);
    return narrow;
}

std::wstring fileNameOf(const std::wstring &path)
{
    const std::wstring::size_type separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool equalIgnoringCase(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The same file under another spelling (a short name, a mapped drive).
bool sameFile(const std::wstring &a, const std::wstring &b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HandleClose one{CreateFileW(a.c_str(), 0, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    const HandleClose two{CreateFileW(b.c_str(), 0, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    return one.handle != INVALID_HANDLE_VALUE && two.handle != INVALID_HANDLE_VALUE &&
           GetFileInformationByHandle(one.handle, &first) &&
           GetFileInformationByHandle(two.handle, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

std::wstring imagePathOf(DWORD pid)
{
    const HandleClose process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (!process.handle)
        return std::wstring();
    std::vector<wchar_t> path(32768);
    DWORD size = DWORD(path.size());
    if (!QueryFullProcessImageNameW(process.handle, 0, path.data(), &size))
        return std::wstring();
    return std::wstring(path.data(), size);
}

} // namespace

std::optional<RunningGame::Process> RunningGame::findProcessOf(const std::string &gameFile)
{
    const std::wstring game = wideFromNarrow(gameFile);
    const std::wstring gameName = fileNameOf(game);
    const HandleClose snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (snapshot.handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.handle, &entry); more;
         more = Process32NextW(snapshot.handle, &entry)) {
        // The snapshot names each image: only those named like the game are
        // opened.
        if (entry.th32ProcessID == self || !equalIgnoringCase(entry.szExeFile, gameName))
            continue;
        const std::wstring image = imagePathOf(entry.th32ProcessID);
        if (!image.empty() && (equalIgnoringCase(image, game) || sameFile(image, game)))
            return Process{std::int64_t(entry.th32ProcessID), narrowFromWide(image)};
    }
    return std::nullopt;
}

bool RunningGame::isInUseError(unsigned long systemError)
{
    // MoveFileEx over a file another process holds open: a sharing or lock
    // violation, or access denied for a running image.
    return systemError == ERROR_SHARING_VIOLATION || systemError == ERROR_LOCK_VIOLATION ||
           systemError == ERROR_ACCESS_DENIED;
}
