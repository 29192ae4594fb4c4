#include "tools/newfile.h"

#include <algorithm>
#include <system_error>

#include <windows.h>

namespace {

std::string lastErrorText()
{
    return std::system_category().message(int(GetLastError()));
}

} // namespace

NewFileResult createNewFile(const std::filesystem::path &path, std::string_view text,
                            bool ownerOnly, std::string *error)
{
    // Windows has no mode bits to set: a new file takes its folder's access
    // list, so ownerOnly asks nothing more here. An operator keeps the
    // private key in a folder only they can read.
    (void)ownerOnly;
    // CREATE_NEW fails on any existing name, a link included, and never
    // follows one.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
            return NewFileResult::Exists;
        *error = "cannot create " + path.u8string() + ": " + lastErrorText();
        return NewFileResult::Failed;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const DWORD block = DWORD(std::min<std::size_t>(text.size() - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(file, text.data() + done, block, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(file);
    const std::string reason = ok ? std::string() : lastErrorText();
    ok = CloseHandle(file) && ok;
    if (!ok) {
        *error = "cannot write " + path.u8string() + ": " + reason;
        DeleteFileW(path.c_str());
        return NewFileResult::Failed;
    }
    return NewFileResult::Created;
}

bool moveOver(const std::filesystem::path &from, const std::filesystem::path &to,
              std::string *error)
{
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = lastErrorText();
    return false;
}

void syncFolder(const std::filesystem::path &)
{
    // MOVEFILE_WRITE_THROUGH has already waited for each move to reach the
    // disk; a folder cannot be flushed on its own.
}
