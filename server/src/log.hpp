#pragma once
// The server's one log line format:
//   2025-01-31T09:05:07.123456Z  INFO ostrivo_server: message key=value
// Every line goes to standard output at once, whatever standard output is.

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace ostrivo::log {

enum class Level { error, warn, info };

// Targets: the module path of the code that writes a line.
namespace target {
inline constexpr std::string_view server = "ostrivo_server";
inline constexpr std::string_view relay = "ostrivo_server::relay";
inline constexpr std::string_view session = "ostrivo_server::session";
inline constexpr std::string_view http = "ostrivo_server::http";
inline constexpr std::string_view cluster = "ostrivo_server::cluster";
}  // namespace target

struct Field {
    std::string_view key;
    std::string_view value;
};

// Installs the output, with or without colours. Lines written before init() use the
// same format, without colours.
void init(bool colour);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrivo::log
