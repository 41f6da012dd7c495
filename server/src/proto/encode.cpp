// Encoding walks the message tables twice per level: once for the size of
// each embedded message (its length prefix), once to write. Fields go out
// in ascending number order; scalars equal to their default are left out,
// embedded messages are written whenever they are set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "proto/message.hpp"
#include "proto/schema.hpp"
#include "proto/wire.hpp"

namespace ostrivo::proto {

namespace {

using schema::Field;
using schema::member_value_t;
using schema::OneofMember;
using wire::WireType;

// int32 goes out sign-extended to 64 bits, uint32 zero-extended.
template <class Value>
std::uint64_t varint_value(Value value) {
    if constexpr (std::is_same_v<Value, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_signed_v<Value>) {
        // An int32 of -1 becomes 2^64 - 1, a ten-byte varint; every negative value takes ten
        // bytes, however small its magnitude.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        return value;
    }
}

// Size of a whole field, header included. For field 60 with 5 bytes of content, the key 482 takes
// two bytes and the length one, giving 8.
std::size_t delimited_size(std::uint32_t number, std::size_t length) {
    return wire::varint_size(wire::key(number, WireType::length_delimited)) + wire::varint_size(length) + length;
}

// Writes only the key and length; the caller must follow with exactly `length` bytes at the
// returned pointer.
std::uint8_t* write_delimited_header(std::uint8_t* out, std::uint32_t number, std::size_t length) {
    out = wire::write_varint(out, wire::key(number, WireType::length_delimited));
    return wire::write_varint(out, length);
}

// Declared ahead because the field functions and the body functions call each other, once per
// nesting level.
template <class T>
std::size_t body_size(const T& value);
template <class T>
std::uint8_t* write_body(const T& value, std::uint8_t* out);

// Must agree byte for byte with write_field, including which values are left out, since the output
// buffer is sized from this sum and the writers check no bounds.
template <auto Member, class T>
std::size_t field_size(const Field<Member>& field, const T& message) {
    const auto& value = message.*Member;
    using Value = member_value_t<Member>;
    if constexpr (schema::is_varint_v<Value>) {
        if (value == Value{}) return 0;
        return wire::varint_size(wire::key(field.number, WireType::varint)) +
               wire::varint_size(varint_value(value));
    } else if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, Bytes>) {
        return value.empty() ? 0 : delimited_size(field.number, value.size());
    } else if constexpr (schema::IsOptional<Value>::value) {
        return value ? delimited_size(field.number, body_size(*value)) : 0;
    } else {
        std::size_t size = 0;
        // Each element carries its own key and length, so even an element with all defaults adds
        // bytes.
        for (const auto& element : value) size += delimited_size(field.number, body_size(element));
        return size;
    }
}

template <auto Member, class Alternative, class T>
std::size_t field_size(const OneofMember<Member, Alternative>& field, const T& message) {
    const auto* held = std::get_if<Alternative>(&(message.*Member));
    // A held member with an empty body is still written, which is how the receiver learns the
    // kind: `empty`, number 31, costs a two-byte key and a zero length, 3 bytes.
    return held ? delimited_size(field.number, body_size(schema::body(*held))) : 0;
}

template <auto Member, class T>
std::uint8_t* write_field(const Field<Member>& field, const T& message, std::uint8_t* out) {
    const auto& value = message.*Member;
    using Value = member_value_t<Member>;
    if constexpr (schema::is_varint_v<Value>) {
        if (value == Value{}) return out;
        out = wire::write_varint(out, wire::key(field.number, WireType::varint));
        return wire::write_varint(out, varint_value(value));
    } else if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, Bytes>) {
        // Matches the zero from field_size, and keeps memcpy away from the possibly null data() of
        // an empty vector.
        if (value.empty()) return out;
        out = write_delimited_header(out, field.number, value.size());
        std::memcpy(out, value.data(), value.size());
        return out + value.size();
    } else if constexpr (schema::IsOptional<Value>::value) {
        if (!value) return out;
        // Sizes are not cached, so a body is measured again for each message around it. A
        // DirtyRect inside a RawFrame inside a VideoFrame is measured four times: once by
        // encode(), then for each of the three headers.
        out = write_delimited_header(out, field.number, body_size(*value));
        return write_body(*value, out);
    } else {
        for (const auto& element : value) {
            out = write_delimited_header(out, field.number, body_size(element));
            out = write_body(element, out);
        }
        return out;
    }
}

template <auto Member, class Alternative, class T>
std::uint8_t* write_field(const OneofMember<Member, Alternative>& field, const T& message, std::uint8_t* out) {
    const auto* held = std::get_if<Alternative>(&(message.*Member));
    if (!held) return out;
    const auto& body = schema::body(*held);
    out = write_delimited_header(out, field.number, body_size(body));
    return write_body(body, out);
}

template <class T>
std::size_t body_size(const T& value) {
    // The leading zero gives the sum a value when a message type has no fields.
    return std::apply([&](const auto&... field) { return (std::size_t{0} + ... + field_size(field, value)); },
                      schema::Of<T>::fields);
}

template <class T>
std::uint8_t* write_body(const T& value, std::uint8_t* out) {
    // The comma fold runs left to right, so fields are written in table order, each starting where
    // the previous one ended.
    std::apply([&](const auto&... field) { ((out = write_field(field, value, out)), ...); },
               schema::Of<T>::fields);
    return out;
}

}  // namespace

void encode(const Message& message, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // Existing content stays in front. The write pointer is taken only after the resize, which may
    // move the buffer.
    out.resize(start + body_size(message));
    write_body(message, out.data() + start);
}

std::vector<std::uint8_t> encode(const Message& message) {
    std::vector<std::uint8_t> out;
    encode(message, out);
    return out;
}

}  // namespace ostrivo::proto
