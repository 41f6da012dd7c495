// Byte sequences written as hex text ("A2 03 00") in the test tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::proto::testing {

// Accepts upper-case digits only and throws on anything else but spaces, so a typing error in a
// table stops the test. Empty text gives no bytes, which the tables use for a message without
// payload.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The first digit of a pair while its second is awaited, or -1 between bytes.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else {
            throw std::invalid_argument("bad hex text: " + std::string(text));
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex text: " + std::string(text));
    return bytes;
}

// Puts single spaces between bytes and none at the end.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Ends with a space, so further hex text can be appended directly.
inline std::string repeat(std::string_view hex, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += hex;
        text += ' ';
    }
    return text;
}

}  // namespace ostrivo::proto::testing
