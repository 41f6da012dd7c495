#pragma once
// A 5x7 bitmap font for printable ASCII, enough for the demo desktop's clock,
// captions and typed text.

#include <array>
#include <cstdint>

namespace ostrivo::demo {

inline constexpr int glyph_width = 5;
inline constexpr int glyph_height = 7;

// Five columns per glyph, bit 0 the top row. Characters outside 0x20..0x7e
// have no glyph; callers draw '?' instead.
const std::array<std::uint8_t, glyph_width>& glyph(char c);

}  // namespace ostrivo::demo
