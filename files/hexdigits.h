#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one reader and writer of hexadecimal text. Digests and signatures take
// lowercase only, so that each value has one text; URL escapes take both.
enum class HexCase {
    LowerOnly,
    Either,
};

// The value of one hexadecimal digit, or -1.
int hexValue(char c, HexCase accepted = HexCase::LowerOnly);
// Exactly 2 * size digits into size bytes; false for any other text.
bool bytesFromHex(std::string_view text, unsigned char *bytes, std::size_t size);
// size bytes as 2 * size lowercase digits.
std::string hexText(const unsigned char *bytes, std::size_t size);
std::string hexText(std::string_view bytes);
