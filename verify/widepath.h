#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

#include <windows.h>

// A path in the narrow file-name code page (ANSI), the form the rest of the
// patcher uses, as the Win32 wide calls take it.
inline std::wstring wideFromNarrow(std::string_view text)
{
    if (text.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

#endif
