#pragma once

#include <string>
#include <string_view>

// SHA-256 of a short text (a file name) as 64 lowercase hexadecimal digits.
// The file layer builds without OpenSSL, so it carries this small one of its
// own; file contents are hashed through OpenSSL (Sha256Stream).
std::string sha256TextOf(std::string_view text);
