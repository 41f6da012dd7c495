// Wire-format primitives shared by the reader and the writer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrivo::proto::wire {

enum class WireType : std::uint8_t {
    varint = 0,
    sixty_four_bit = 1,
    length_delimited = 2,
    start_group = 3,
    end_group = 4,
    thirty_two_bit = 5,
};

// The names that decode errors use for wire types.
constexpr std::string_view name(WireType type) {
    switch (type) {
        case WireType::varint: return "Varint";
        case WireType::sixty_four_bit: return "SixtyFourBit";
        case WireType::length_delimited: return "LengthDelimited";
        case WireType::start_group: return "StartGroup";
        case WireType::end_group: return "EndGroup";
        case WireType::thirty_two_bit: return "ThirtyTwoBit";
    }
    return "?";
}

constexpr std::uint64_t key(std::uint32_t number, WireType type) {
    return (std::uint64_t{number} << 3) | static_cast<std::uint8_t>(type);
}

// Longest varint: a 64-bit value in groups of seven bits.
inline constexpr std::size_t max_varint_size = 10;

constexpr std::size_t varint_size(std::uint64_t value) {
    return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

// Writes `value` at `out`, returning the position after it. The caller has
// made room for varint_size(value) bytes.
inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

}  // namespace ostrivo::proto::wire
