/*
 * Makes, reads and writes 16-byte UUIDs. Parsing picks the form by the length of the text, strips
 * braces or prefix, and hands the digits to one shared reader, which relies on that length check
 * and does no bounds checks itself. Random ids are kernel bytes with the version and variant bits
 * forced.
 */
#include "util/uuid.hpp"

#include "util/random.hpp"

namespace ostrivo::util {

Uuid Uuid::random_v4() {
    Bytes bytes;
    fill_random(bytes);
    // The low four bits stay random: 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with hyphens expected exactly at the given offsets.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid::Bytes bytes{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte offsets, not text offsets: 4, 2, 2, 2 and 6 bytes give the groups
        // 8-4-4-4-12.
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int high = hex_value(text[pos]);
        const int low = hex_value(text[pos + 1]);
        // A hyphen in the wrong place also ends here, as hex_value gives -1 for it.
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        pos += 2;
    }
    return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!text.starts_with(urn_prefix)) return std::nullopt;
            return parse_digits(text.substr(urn_prefix.size()), true);
        default:
            return std::nullopt;
    }
}

std::string Uuid::to_string() const {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0f]);
    }
    return text;
}

}  // namespace ostrivo::util
