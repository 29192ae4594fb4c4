#include "files/hexdigits.h"

int hexValue(char c, HexCase accepted)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (accepted == HexCase::Either && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool bytesFromHex(std::string_view text, unsigned char *bytes, std::size_t size)
{
    if (text.size() != 2 * size)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

std::string hexText(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string hexText(std::string_view bytes)
{
    return hexText(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}
