#pragma once
// UTC date-times with nanosecond resolution and their RFC 3339 text forms.

#include <chrono>
#include <string>

namespace ostrivo::util {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

UtcTime now_utc();

// "2025-01-31T09:05:07.123456789Z". The fraction of a second is left out
// when it is zero, otherwise written with the fewest of 3, 6 or 9 digits
// that state it exactly.
std::string format_rfc3339_z(UtcTime time);

// The same with the offset written "+00:00" instead of "Z".
std::string format_rfc3339_offset(UtcTime time);

}  // namespace ostrivo::util
