/*
 * Reads the system clock and writes instants as RFC 3339 text, with both public formatters going
 * through one helper so that they differ in nothing but the offset they append.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <string_view>

namespace ostrivo::util {

UtcTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

std::string format_rfc3339(UtcTime time, std::string_view offset) {
    using namespace std::chrono;
    // floor rounds towards the past, so an instant before 1970 still gets the right day and a time
    // of day that is not negative.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    const auto nanos = (time - floor<seconds>(time)).count();

    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                            clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    // 120'000'000 ns gives ".120", 120'500'000 gives ".120500" and 1 gives ".000000001".
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) fmt::format_to(std::back_inserter(text), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fmt::format_to(std::back_inserter(text), ".{:06}", nanos / 1'000);
    } else {
        fmt::format_to(std::back_inserter(text), ".{:09}", nanos);
    }
    text += offset;
    return text;
}

}  // namespace

std::string format_rfc3339_z(UtcTime time) { return format_rfc3339(time, "Z"); }

std::string format_rfc3339_offset(UtcTime time) { return format_rfc3339(time, "+00:00"); }

}  // namespace ostrivo::util
