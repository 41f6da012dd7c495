/*
 * Decodes what the header's inline fast paths pass on: multi-byte varints, unusual keys, length
 * prefixes and fields to be skipped. Each step checks the bytes left before it reads or moves the
 * shared cursor. On bad input it records an error and returns false, which callers hand straight
 * up; the cursor is not put back after a failure.
 */
#include "proto/reader.hpp"

#include <string>

namespace ostrivo::proto {

using wire::WireType;

bool Reader::read_varint_slow(std::uint64_t& value) {
    const std::uint8_t* p = pos_;
    // Measuring the distance left first avoids forming a pointer beyond the buffer; the scan ends
    // after ten bytes or at the buffer's end.
    const std::uint8_t* const last =
        end_ - p > static_cast<std::ptrdiff_t>(wire::max_varint_size) ? p + wire::max_varint_size : end_;
    std::uint64_t result = 0;
    for (unsigned shift = 0; p != last; shift += 7) {
        const std::uint8_t byte = *p++;
        // Groups arrive lowest first: AC 02 gives 0x2C, then 2 << 7, so 44 + 256 = 300.
        result |= std::uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) {
            // The tenth byte holds only the 64th bit.
            if (shift == 63 && byte > 1) break;
            pos_ = p;
            value = result;
            return true;
        }
    }
    pos_ = p;
    return fail("invalid varint");
}

bool Reader::read_key_slow(std::uint32_t& number, WireType& type) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
    const auto wire_type = static_cast<std::uint8_t>(key & 7);
    // The wire type is checked before the number, so key 7 is reported as wire type 7, not as tag
    // 0.
    if (wire_type > 5) return fail("invalid wire type value: " + std::to_string(wire_type));
    if (key < 8) return fail("invalid tag value: 0");
    number = static_cast<std::uint32_t>(key >> 3);
    type = static_cast<WireType>(wire_type);
    return true;
}

bool Reader::advance(std::uint64_t count) {
    // Comparing before adding keeps a huge 64-bit count from wrapping the pointer.
    if (count > static_cast<std::uint64_t>(end_ - pos_)) return fail("buffer underflow");
    pos_ += count;
    return true;
}

bool Reader::read_length(const std::uint8_t*& region_end) {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (!advance(length)) return false;
    region_end = pos_;
    // Advancing served only to test that the region fits; the cursor returns to its first byte.
    pos_ -= length;
    return true;
}

bool Reader::read_delimited(std::span<const std::uint8_t>& bytes) {
    const std::uint8_t* region_end;
    if (!read_length(region_end)) return false;
    bytes = {pos_, region_end};
    pos_ = region_end;
    return true;
}

bool Reader::skip_field(std::uint32_t number, WireType type, int depth_left) {
    if (depth_left == 0) return fail("recursion limit reached");
    switch (type) {
        case WireType::varint: {
            std::uint64_t ignored;
            return read_varint(ignored);
        }
        case WireType::sixty_four_bit:
            return advance(8);
        case WireType::thirty_two_bit:
            return advance(4);
        case WireType::length_delimited: {
            std::uint64_t length;
            return read_varint(length) && advance(length);
        }
        case WireType::start_group:
            for (;;) {
                std::uint32_t inner_number;
                WireType inner_type;
                if (!read_key(inner_number, inner_type)) return false;
                if (inner_type == WireType::end_group) {
                    return inner_number == number || fail("unexpected end group tag");
                }
                // With depth_left at 1 an empty group still passes, but a field inside it meets
                // the limit.
                if (!skip_field(inner_number, inner_type, depth_left - 1)) return false;
            }
        case WireType::end_group:
            break;
    }
    return fail("unexpected end group tag");
}

bool Reader::fail(std::string description) {
    // A later failure replaces an earlier error; note and take_error need one recorded first.
    error_.emplace(std::move(description));
    return false;
}

bool Reader::fail_wire_type(WireType found, WireType expected) {
    std::string description = "invalid wire type: ";
    description += wire::name(found);
    description += " (expected ";
    description += wire::name(expected);
    description += ')';
    return fail(std::move(description));
}

}  // namespace ostrivo::proto
