#pragma once
// Session ids: random version 4 UUIDs. They are written in the hyphenated
// lower-case form; parsing also accepts the 32-digit, braced and "urn:uuid:"
// forms that clients put into paths and query strings.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::util {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A version 4 UUID from the strong random source.
    static Uuid random_v4();

    // Accepts exactly: 36 characters hyphenated 8-4-4-4-12, 32 digits, the
    // hyphenated form in braces, and the hyphenated form after "urn:uuid:".
    // Hexadecimal digits may be upper or lower case; nothing else is accepted
    // (no blanks, no other brackets, no other prefixes).
    static std::optional<Uuid> parse(std::string_view text);

    // 36 characters, hyphenated, lower case.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace ostrivo::util

template <>
struct std::hash<ostrivo::util::Uuid> {
    // Session ids are random, so folding the two halves spreads them evenly.
    std::size_t operator()(const ostrivo::util::Uuid& id) const noexcept {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, id.bytes().data(), 8);
        std::memcpy(&low, id.bytes().data() + 8, 8);
        return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
    }
};

template <>
struct fmt::formatter<ostrivo::util::Uuid> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const ostrivo::util::Uuid& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
