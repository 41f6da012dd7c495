#pragma once
// The public support URL: where customers' support clients connect. It is a
// deployment setting (SUPPORT_URL), handed out unchanged by every successful
// code validation, so it is checked once at start-up.

#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::support_codes {

inline constexpr std::string_view default_support_url = "wss://localhost:3002/ws/support";

// Why `url` cannot serve as the public support URL (it must be a wss URL with
// a host and the path "/ws/support", without a fragment), or nothing when it can.
std::optional<std::string> support_url_problem(std::string_view url);

}  // namespace ostrivo::support_codes
