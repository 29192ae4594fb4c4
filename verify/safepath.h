#pragma once

#include <string_view>

// True when a path taken from a list file or a URL stays below the current
// directory: relative, no drive prefix, no ".." component, no NUL byte.
// Both "/" and "\" count as separators, since Windows honours either.
bool isSafeRelativePath(std::string_view path);
