#pragma once

#include <string_view>

// A shell-style glob as the operator's --exclude patterns are written, the
// same on every platform: "*" any run of characters ("/" included), "?" one
// character, "[...]" one of a set (ranges "a-z", classes "[:digit:]",
// negated by a leading "!" or "^"), "\" takes the next character as it
// stands. A "[" without its "]" is an ordinary character. Bytes are compared
// as they stand, case matters.
bool globMatches(std::string_view pattern, std::string_view text);
