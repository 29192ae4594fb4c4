#pragma once

#include <string>
#include <string_view>

// A listed path as it goes into a URL: every byte other than the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") and the "/"
// between levels is written as %XX. A name such as "a#1.dat", "50%.txt" or
// "é.txt" is thus fetched under exactly its listed bytes, and a name made of
// unreserved characters only reads as it stands.
std::string percentEncodedPath(std::string_view path);

// The reverse: %XX becomes its byte, everything else stays. A "%" that is
// not followed by two hexadecimal digits stays as it is.
std::string percentDecodedPath(std::string_view path);
