/*
 * Turns the command line into a filled set of options, a help text or a usage error. A table maps
 * each option name to a setter that checks the value and writes it into the options. Setters
 * return an error text, or nothing on success, and the first error ends the parse. The check that
 * a code or an agent id was given comes last, once all arguments are read.
 */
#include "options.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <functional>
#include <map>

namespace ostrivo::demo {
namespace {

// The whole text must be a number within low..high, both included. Comparing `end` with the end of
// the text rejects "10x", and empty text or a leading "+" fails in from_chars.
std::optional<int> parse_int(std::string_view text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

// Returns an error text, or nothing on success. The options are written only after all checks
// pass, so a rejected URL leaves them unchanged.
std::optional<std::string> set_url(Options& options, const std::string& text) {
    const auto url = boost::urls::parse_uri(text);
    if (!url) return "--url: not a URL: " + text;
    if (url->scheme() != "ws" && url->scheme() != "wss") return "--url: the scheme must be ws or wss";
    if (url->host().empty()) return "--url: no host";
    if (url->has_userinfo() || url->has_query() || url->has_fragment())
        return "--url: give only the scheme, host, port and an optional path";
    options.tls = url->scheme() == "wss";
    options.host = url->host_address();
    options.port = url->has_port() ? std::string(url->port()) : (options.tls ? "443" : "80");
    options.host_header = url->encoded_host_and_port();
    options.path = url->encoded_path();
    while (!options.path.empty() && options.path.back() == '/') options.path.pop_back();
    return std::nullopt;
}

std::optional<std::string> set_size(Options& options, const std::string& text) {
    // Without the npos tests below, "720" would pass as 720x720, because npos + 1 wraps to 0 and
    // both halves would be the whole text. A second "x" fails in parse_int.
    const auto x = text.find('x');
    // JPEG allows up to 65535, a desktop picture of 8K is more than enough here.
    const auto width = x == std::string::npos ? std::nullopt : parse_int(std::string_view(text).substr(0, x), 16, 7680);
    const auto height = x == std::string::npos ? std::nullopt : parse_int(std::string_view(text).substr(x + 1), 16, 4320);
    if (!width || !height) return "--size: expected WIDTHxHEIGHT between 16x16 and 7680x4320, got " + text;
    options.width = *width;
    options.height = *height;
    return std::nullopt;
}

}  // namespace

std::string usage() {
    return "Usage: ostrivo-demo-agent --url ws://HOST:PORT (--code CODE | --agent-id ID) [options]\n"
           "\n"
           "Connects to an Ostrivo relay as an agent and streams a synthetic desktop while\n"
           "viewers watch.\n"
           "\n"
           "  --url URL        ws:// or wss:// address of the server (default ws://127.0.0.1:3002)\n"
           "  --code CODE      a support code to connect with (a one-time session)\n"
           "  --agent-id ID    the agent's id; without --code, a persistent session\n"
           "  --token TOKEN    agent token, when the server requires one\n"
           "  --name NAME      the name shown for this machine (default \"Demo desktop\")\n"
           "  --fps N          frames per second while streaming, 1 to 60 (default 10)\n"
           "  --size WxH       picture size (default 1280x720)\n"
           "  --help           this text\n";
}

std::variant<Options, Help, UsageError> parse_options(std::span<const std::string> args) {
    Options options;
    // The default goes through the same setter so that host, port, header and path agree with each
    // other. A later --url replaces them all.
    set_url(options, "ws://127.0.0.1:3002");
    using Setter = std::function<std::optional<std::string>(const std::string&)>;
    // The setters capture the local options by reference, so the map must not outlive this call.
    const std::map<std::string, Setter, std::less<>> setters{
        {"--url", [&](const std::string& v) { return set_url(options, v); }},
        {"--code", [&](const std::string& v) { return options.code = v, std::optional<std::string>(); }},
        {"--agent-id", [&](const std::string& v) { return options.agent_id = v, std::optional<std::string>(); }},
        {"--token", [&](const std::string& v) { return options.token = v, std::optional<std::string>(); }},
        {"--name", [&](const std::string& v) { return options.name = v, std::optional<std::string>(); }},
        {"--fps",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto fps = parse_int(v, 1, 60);
             if (!fps) return "--fps: expected a whole number from 1 to 60, got " + v;
             options.fps = *fps;
             return std::nullopt;
         }},
        {"--size", [&](const std::string& v) { return set_size(options, v); }},
    };
    // Arguments apply from left to right, so a repeated option keeps its last value, and help wins
    // only over errors further right.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--help" || arg == "-h") return Help{usage()};
        std::string name = arg;
        std::optional<std::string> value;
        // Only the first "=" splits: "--name=a=b" gives the value "a=b", and "--name=" gives an
        // empty value instead of taking the next argument.
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const auto setter = setters.find(name);
        if (setter == setters.end()) return UsageError{"unknown option: " + arg};
        if (!value) {
            if (i + 1 == args.size()) return UsageError{name + " needs a value"};
            // The next argument is taken whatever it looks like, so "--name --help" sets the name
            // to "--help".
            value = args[++i];
        }
        if (auto error = setter->second(*value)) return UsageError{*error};
    }
    if (!options.code && !options.agent_id) return UsageError{"give --code CODE or --agent-id ID"};
    return options;
}

}  // namespace ostrivo::demo
