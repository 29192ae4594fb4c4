#pragma once

#include <string>
#include <string_view>

// Reads text with both list readers and checks what they return against a
// plain reference reader and the path-splitting rules. Returns an empty string
// when all holds, otherwise what went wrong. Shared by the fuzz target and the
// corpus test, so inputs the fuzzer once found keep being checked.
std::string checkListInvariants(std::string_view text);
