// A cursor over one received buffer that yields views into it. Every read is
// bounded by the end of the whole buffer, not by the end of the embedded
// message being read: a field that runs past its message's declared length
// is caught afterwards, as "delimited length exceeded".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "proto/message.hpp"
#include "proto/wire.hpp"

namespace ostrivo::proto {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    const std::uint8_t* position() const { return pos_; }
    const std::uint8_t* end() const { return end_; }

    bool read_varint(std::uint64_t& value) {
        if (pos_ != end_ && *pos_ < 0x80) {
            value = *pos_++;
            return true;
        }
        return read_varint_slow(value);
    }

    // A field key: at most 32 bits, a known wire type, a field number above 0.
    bool read_key(std::uint32_t& number, wire::WireType& type) {
        // One-byte keys (fields 1 to 15) are the common case.
        if (pos_ != end_ && *pos_ < 0x80 && *pos_ >= 8 && (*pos_ & 7) <= 5) {
            number = *pos_ >> 3;
            type = static_cast<wire::WireType>(*pos_ & 7);
            ++pos_;
            return true;
        }
        return read_key_slow(number, type);
    }

    // A length prefix; the region it announces must fit in the buffer.
    // `region_end` is where the region ends.
    bool read_length(const std::uint8_t*& region_end);

    // A length prefix and the bytes it announces, as a view.
    bool read_delimited(std::span<const std::uint8_t>& bytes);

    // Skips a field the message does not define. `depth_left` counts the
    // nesting still allowed; groups consume it like embedded messages.
    bool skip_field(std::uint32_t number, wire::WireType type, int depth_left);

    // A known field must arrive with the wire type its kind implies.
    bool expect(wire::WireType found, wire::WireType expected) {
        return found == expected || fail_wire_type(found, expected);
    }

    // Records a failure; always returns false so callers can `return fail(...)`.
    bool fail(std::string description);

    // Adds the field whose decoding failed to the error while unwinding.
    void note(FieldRef where) { error_->push(where); }

    DecodeError take_error() { return std::move(*error_); }

private:
    bool read_varint_slow(std::uint64_t& value);
    bool read_key_slow(std::uint32_t& number, wire::WireType& type);
    bool advance(std::uint64_t count);
    bool fail_wire_type(wire::WireType found, wire::WireType expected);

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::optional<DecodeError> error_;
};

}  // namespace ostrivo::proto
