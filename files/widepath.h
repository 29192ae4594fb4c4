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

// The way back. False for a name the code page cannot hold: best-fit mapping
// would turn it into another name ("é" into "e", "∕" into "/"), which then
// names some other file.
inline bool narrowFromWide(std::wstring_view text, std::string *narrow)
{
    narrow->clear();
    if (text.empty())
        return true;
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                         int(text.size()), nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy)
        return false;
    narrow->resize(std::size_t(size));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()), narrow->data(),
                        size, nullptr, &lossy);
    return !lossy;
}

#endif
