/*
 * Turns a message and its fields into one formatted line and hands it to a single process-wide
 * sink. write() builds the payload and a spdlog record by hand, with no logger object, and the
 * sink's LineFormatter adds timestamp, level and target. The sink sits in a function-local static
 * that init() replaces without a lock, so init() must run before other threads start writing.
 */
#include "log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <ctime>
#include <memory>

namespace ostrivo::log {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err: return "\x1b[31m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[32m";
    }
}

// The shorter names carry a leading space, so that the texts are all five characters wide and the
// targets line up.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return " WARN";
        default: return " INFO";
    }
}

// Lays out one line: timestamp, level, target, message (fields are already part of
// the payload). The target travels as the logger name of the record.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        const auto secs = duration_cast<seconds>(since_epoch);
        // The fraction is what remains once whole seconds are taken off: 7.001234 s gives secs 7
        // and micros 1234, which {:06} prints as 001234.
        const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
        const std::time_t t = secs.count();
        std::tm utc{};
        gmtime_r(&t, &utc);

        auto out = std::back_inserter(dest);
        if (colour_) fmt::format_to(out, "{}", dim);
        // tm_year counts from 1900 and tm_mon from 0, so January 2025 is held as 125 and 0 and
        // printed as 2025-01.
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
        if (colour_) {
            // The first reset ends the dimming begun before the timestamp; the level then gets its
            // own colour, the target is dim, and the message follows in the terminal's default
            // style.
            fmt::format_to(out, "{} {}{}{} {}{}:{} ", reset, level_colour(msg.level),
                           level_text(msg.level), reset, dim,
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()), reset);
        } else {
            fmt::format_to(out, " {} {}: ", level_text(msg.level),
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        }
        // Appended as it is, not as a format string, so braces in a message come out unchanged.
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_);
    }

private:
    bool colour_;
};

// One sink for every target: stdout_sink_mt writes and flushes each line under its
// own lock, so lines never interleave and a pipe or file sees every line at once.
std::shared_ptr<spdlog::sinks::sink> make_sink(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    return sink;
}

std::shared_ptr<spdlog::sinks::sink>& current_sink() {
    static std::shared_ptr<spdlog::sinks::sink> sink = make_sink(false);
    return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
    }
    return spdlog::level::info;
}

}  // namespace

void init(bool colour) { current_sink() = make_sink(colour); }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    fmt::memory_buffer payload;
    payload.append(message);
    for (const auto& field : fields) fmt::format_to(std::back_inserter(payload), " {}={}", field.key, field.value);

    // The record only views the target and payload, so both must stay alive until log() returns;
    // its time is taken here, at construction.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(payload.data(), payload.size()));
    auto& sink = current_sink();
    sink->log(msg);
    sink->flush();
}

}  // namespace ostrivo::log
