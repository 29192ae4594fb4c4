#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include "files/widepath.h"
#endif

// A path as text for messages and the lists. On Windows, where the native
// form is wide, in UTF-8: the names a list made there has are those the Linux
// kit writes for the same files. Elsewhere the bytes as they stand.
inline std::string pathText(const std::filesystem::path &path)
{
    return path.u8string();
}

// A path as the patcher's file layer (fileDigest, ListReader) opens it:
// narrow, in the file-name code page, which on Windows is the ANSI one. Empty
// for a name that code page cannot hold.
inline std::string narrowPath(const std::filesystem::path &path)
{
#ifdef _WIN32
    std::string narrow;
    if (!narrowFromWide(path.native(), &narrow))
        narrow.clear();
    return narrow;
#else
    return path.native();
#endif
}
