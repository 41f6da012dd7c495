// The one decoding algorithm, written against the message tables and a sink.
// The sink decides what becomes of each field: decode() stores into owning
// values, inspect() keeps views of a few fields and discards the rest. Both
// walk the same code, so they accept and refuse exactly the same inputs.
//
// A sink for message type T provides:
//   scalar<M>(value)        an integer or bool field
//   text<M>(string_view)    a string field, already checked to be UTF-8
//   bytes<M>(span)          a bytes field
//   message<M>()            the sink for an embedded message, created if unset
//   element<M>()            the sink for a new element of a repeated message
//   alternative<M, A>()     the sink for oneof member A: the one held if it is
//                           A (later fields merge into it), else a fresh A
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "proto/reader.hpp"
#include "proto/schema.hpp"
#include "utf8.hpp"

namespace ostrivo::proto::decoder {

// Nesting allowed below the outermost Message; the `payload` member is the
// first level, and groups skipped inside unknown fields count as levels too.
inline constexpr int recursion_limit = 100;

template <class T, class Sink>
bool decode_fields(Reader& reader, const std::uint8_t* limit, Sink& sink, int depth_left);

// An embedded message: its length, then its fields, which must end exactly
// where the length said.
template <class T, class Sink>
bool decode_embedded(Reader& reader, wire::WireType type, Sink&& sink, int depth_left) {
    if (!reader.expect(type, wire::WireType::length_delimited)) return false;
    if (depth_left == 0) return reader.fail("recursion limit reached");
    const std::uint8_t* region_end;
    if (!reader.read_length(region_end)) return false;
    if (!decode_fields<T>(reader, region_end, sink, depth_left - 1)) return false;
    return reader.position() == region_end || reader.fail("delimited length exceeded");
}

template <auto Member, class Sink>
bool decode_field(Reader& reader, const schema::Field<Member>&, wire::WireType type, Sink& sink,
                  int depth_left) {
    using Value = schema::member_value_t<Member>;
    if constexpr (schema::is_varint_v<Value>) {
        std::uint64_t raw;
        if (!reader.expect(type, wire::WireType::varint) || !reader.read_varint(raw)) return false;
        if constexpr (std::is_same_v<Value, bool>) {
            sink.template scalar<Member>(raw != 0);
        } else {
            // Wider values are truncated to the field's width.
            sink.template scalar<Member>(static_cast<Value>(raw));
        }
        return true;
    } else if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, Bytes>) {
        std::span<const std::uint8_t> bytes;
        if (!reader.expect(type, wire::WireType::length_delimited) || !reader.read_delimited(bytes)) {
            return false;
        }
        if constexpr (std::is_same_v<Value, std::string>) {
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!ostrivo::is_valid_utf8(text)) return reader.fail("invalid string value: data is not UTF-8 encoded");
            sink.template text<Member>(text);
        } else {
            sink.template bytes<Member>(bytes);
        }
        return true;
    } else if constexpr (schema::IsOptional<Value>::value) {
        return decode_embedded<typename Value::value_type>(reader, type, sink.template message<Member>(),
                                                           depth_left);
    } else {
        static_assert(schema::IsRepeated<Value>::value, "unsupported field type");
        return decode_embedded<typename Value::value_type>(reader, type, sink.template element<Member>(),
                                                           depth_left);
    }
}

template <auto Member, class Alternative, class Sink>
bool decode_field(Reader& reader, const schema::OneofMember<Member, Alternative>&, wire::WireType type,
                  Sink& sink, int depth_left) {
    return decode_embedded<schema::body_t<Alternative>>(
        reader, type, sink.template alternative<Member, Alternative>(), depth_left);
}

// Decodes `field` if it has the number read; a failure adds (T, field) to
// the error. Returns whether the number matched.
template <class T, class Field, class Sink>
bool decode_if_number(Reader& reader, const Field& field, std::uint32_t number, wire::WireType type,
                      Sink& sink, int depth_left, bool& ok) {
    if (field.number != number) return false;
    ok = decode_field(reader, field, type, sink, depth_left);
    if (!ok) reader.note({schema::Of<T>::name, field.name});
    return true;
}

// Decodes the field `number` if T defines it, else skips it.
template <class T, class Sink>
bool decode_or_skip(Reader& reader, std::uint32_t number, wire::WireType type, Sink& sink, int depth_left) {
    bool ok = true;
    const bool known = std::apply(
        [&](const auto&... field) {
            return (decode_if_number<T>(reader, field, number, type, sink, depth_left, ok) || ...);
        },
        schema::Of<T>::fields);
    return known ? ok : reader.skip_field(number, type, depth_left);
}

// Reads fields until the reader reaches `limit`. A field may run past the
// limit; the caller checks for that.
template <class T, class Sink>
bool decode_fields(Reader& reader, const std::uint8_t* limit, Sink& sink, int depth_left) {
    while (reader.position() < limit) {
        std::uint32_t number;
        wire::WireType type;
        if (!reader.read_key(number, type)) return false;
        if (!decode_or_skip<T>(reader, number, type, sink, depth_left)) return false;
    }
    return true;
}

// The outermost Message: every byte of the buffer belongs to it.
template <class Sink>
bool decode_message(Reader& reader, Sink& sink) {
    return decode_fields<Message>(reader, reader.end(), sink, recursion_limit);
}

}  // namespace ostrivo::proto::decoder
