#pragma once
// Values of the input messages as agents and viewers agree on them
// (server/proto/FRAMES.md); the relay never reads them.

#include <cstdint>

namespace ostrivo::demo {

// MouseEvent.event_type
inline constexpr std::int32_t mouse_move = 0;
inline constexpr std::int32_t mouse_button_down = 1;
inline constexpr std::int32_t mouse_button_up = 2;
inline constexpr std::int32_t mouse_wheel = 3;

// KeyEvent.vk_code of the keys that edit the demo's text.
inline constexpr std::uint32_t vk_backspace = 8;
inline constexpr std::uint32_t vk_enter = 13;

}  // namespace ostrivo::demo
