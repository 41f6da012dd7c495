#pragma once
// The demo agent's command line.

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ostrivo::demo {

struct Options {
    bool tls = false;   // wss://
    std::string host;
    std::string port;   // as given, or the scheme's default
    std::string host_header;  // host and port as written in the URL
    std::string path;   // the URL's path without a trailing "/", prefixed to /ws/agent
    std::optional<std::string> code;
    std::optional<std::string> agent_id;
    std::optional<std::string> token;
    std::string name = "Demo desktop";
    int fps = 10;
    int width = 1280;
    int height = 720;
};

// The first answer for --help, the second a usage error, else the options.
struct Help {
    std::string text;
};
struct UsageError {
    std::string text;
};
std::variant<Options, Help, UsageError> parse_options(std::span<const std::string> args);

std::string usage();

}  // namespace ostrivo::demo
