#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>

namespace ostrivo::log {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        default: return "\x1b[32m";
    }
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return " WARN";
        default: return " INFO";
    }
}

std::atomic<bool> colour{false};
// One line at a time on standard output, so that lines never interleave.
std::mutex output;

// The date and time from the clock by arithmetic: gmtime_r takes the C library's time
// zone lock on every call.
void append_timestamp(fmt::memory_buffer& line, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<microseconds>(now - day)};
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

void write_out(const char* data, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // standard output is gone: there is nowhere to say so
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void init(bool with_colour) { colour = with_colour; }

// Lays out one line: timestamp, level, target, message and fields, and writes it with
// one system call, so that a pipe or file sees every line whole and at once.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    fmt::memory_buffer line;
    auto out = std::back_inserter(line);
    const bool coloured = colour.load(std::memory_order_relaxed);
    if (coloured) line.append(dim);
    append_timestamp(line, std::chrono::system_clock::now());
    if (coloured)
        fmt::format_to(out, "{} {}{}{} {}{}:{} ", reset, level_colour(level), level_text(level), reset, dim, target,
                       reset);
    else
        fmt::format_to(out, " {} {}: ", level_text(level), target);
    line.append(message);
    for (const auto& field : fields) fmt::format_to(out, " {}={}", field.key, field.value);
    line.push_back('\n');

    std::lock_guard lock(output);
    // What the C library holds for standard output (a command's own output) goes first.
    std::fflush(stdout);
    write_out(line.data(), line.size());
}

}  // namespace ostrivo::log
