#include "options.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ostrivo::load {
namespace {

// Bounds --agents and --viewers each, and at the end all connections together.
constexpr std::size_t max_connections = 20000;
constexpr std::size_t max_frame_bytes = 32 * 1024 * 1024;
// In seconds; also the longest interval --heartbeat accepts.
constexpr double max_duration = 600;

// from_chars ignores the locale and takes neither leading blanks nor a plus sign, so "+5" gives
// nothing.
std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text as in "5s". from_chars accepts "nan", which would pass
    // the range checks below because every comparison with it is false; isfinite() stops it here.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::size_t> count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An unsigned type takes no minus sign, so "-1" is an error and not a huge number. A value too
    // large for size_t sets ec as well.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An IP address and port: 127.0.0.1:3002 or [::1]:3002; no host names.
std::optional<boost::asio::ip::tcp::endpoint> endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const auto port = count(text.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    // An IPv6 address goes in brackets, an IPv4 one without.
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

// A byte count, optionally with the suffix K (KiB) or M (MiB).
std::optional<std::size_t> bytes(std::string_view text) {
    std::size_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
    // count() would refuse the suffix. A lone "K" leaves an empty text, which count() refuses too.
    if (unit != 1) text.remove_suffix(1);
    const auto value = count(text);
    // Compared before multiplying, so that the product cannot overflow. With M the limit is 32:
    // "32M" passes and "33M" does not.
    if (!value || *value > max_frame_bytes / unit) return std::nullopt;
    return *value * unit;
}

}  // namespace

std::string usage() {
    return R"(usage: ostrivo-load [options]
Drives a relay server with agents and viewers and prints what it measured.

  --mode stream|input|idle|churn|lists|storm|codes
                    stream: agents send frames to their viewers (default)
                    input:  viewers send mouse events to their agents
                    idle:   agents connect and stay silent (but for --heartbeat); server
                            memory per connection and the time to list the sessions,
                            then for --duration seconds /health latency and server CPU
                    churn:  --agents lanes, each over and over: create a code, connect an
                            agent with it and its viewers, stream for --hold seconds at
                            --rate (30/s unless given), then end (close, drop TCP, cancel
                            the code, delete the session, or a viewer stops reading); at
                            the end checks through REST that nothing of the run is left
                    lists:  creates --codes codes and --agents idle agents, then measures
                            /health for --duration seconds alone, while GET /api/codes
                            runs in a loop, and while GET /api/sessions does
                    storm:  --agents agents connect all at once, as after a restart:
                            time until every one is registered, handshakes per second,
                            /health latency meanwhile; a refused attempt is counted
                            and tried again a second later, up to 5 times
                    codes:  --clients keep-alive connections, each for --duration seconds
                            over and over: POST /api/codes, then GET the new code's
                            validate route; codes created per second, latencies, errors.
                            With JWT_SECRET in the environment, each request carries a
                            technician token signed with it
  --addr HOST:PORT  where the agents and every REST request connect: an IPv4 address
                    and port, or [IPv6]:port (default 127.0.0.1:3002)
  --port P          the same as --addr 127.0.0.1:P
  --viewer-addr HOST:PORT
                    where the viewers connect (default: the --addr): another node of a
                    cluster, so that every viewer is forwarded to its agent's node
  --agents N        agent connections (default 1)
  --viewers K       viewers per agent (default 1)
  --size S          frame payload in bytes, K or M suffix allowed (default 64K)
  --rate R          frames/s per agent; 0 = as fast as the window allows (default 0)
  --window W        frames an agent may be ahead of its slowest viewer (default 8, at most 16)
  --duration D      seconds of sending (default 5)
  --input-rate R    mouse events/s per viewer in input mode (default 1000)
  --hold H          seconds each churn cycle streams (default 0.25)
  --codes N         codes the lists run creates (default 100000)
  --clients N       connections of the codes run (default 8)
  --threads T       threads running the tool's connections, 1 to 4 (default 1)
  --sources N       connect from N loopback addresses in turn, 127.0.0.2 onwards, so
                    that one address's port range limits no run (default: the kernel's
                    choice); only towards loopback addresses
  --heartbeat S     idle mode: each agent sends a heartbeat every S seconds
  --server-pid PID  the server's process, for its CPU time and memory from /proc
  --proxy-pid PID   a process in front of the server, such as a TLS-terminating proxy:
                    its CPU time and memory count with the server's (repeatable)
  --tls             connect over TLS without checking the server's certificate
  --ca FILE         connect over TLS, trusting the PEM certificate authority in FILE
                    for the address connected to
)";
}

std::variant<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--tls") {
            options.tls = true;
            continue;
        }
        if (i + 1 >= argc) return "missing value for " + std::string(name);
        const std::string_view value = argv[++i];
        const auto bad = [&] { return "invalid value for " + std::string(name) + ": " + std::string(value); };

        if (name == "--mode") {
            if (value == "stream") options.mode = Options::Mode::stream;
            else if (value == "input") options.mode = Options::Mode::input;
            else if (value == "idle") options.mode = Options::Mode::idle;
            else if (value == "churn") options.mode = Options::Mode::churn;
            else if (value == "lists") options.mode = Options::Mode::lists;
            else if (value == "storm") options.mode = Options::Mode::storm;
            else if (value == "codes") options.mode = Options::Mode::codes;
            else return bad();
        } else if (name == "--ca") {
            if (value.empty()) return bad();
            options.tls = true;
            options.ca_file = value;
        } else if (name == "--port") {
            const auto port = count(value);
            if (!port || *port == 0 || *port > 65535) return bad();
            options.server = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port)};
        } else if (name == "--addr") {
            const auto server = endpoint(value);
            if (!server) return bad();
            options.server = *server;
        } else if (name == "--viewer-addr") {
            const auto server = endpoint(value);
            if (!server) return bad();
            options.viewer_address = *server;
        } else if (name == "--agents") {
            const auto agents = count(value);
            if (!agents || *agents == 0 || *agents > max_connections) return bad();
            options.agents = *agents;
        } else if (name == "--viewers") {
            const auto viewers = count(value);
            if (!viewers || *viewers == 0 || *viewers > max_connections) return bad();
            options.viewers = *viewers;
        } else if (name == "--size") {
            const auto size = bytes(value);
            if (!size) return bad();
            options.frame_bytes = *size;
        } else if (name == "--rate") {
            const auto rate = number(value);
            if (!rate || *rate < 0 || *rate > 1e6) return bad();
            options.rate = *rate;
        } else if (name == "--window") {
            const auto window = count(value);
            if (!window || *window == 0 || *window > 16) return bad();
            options.window = *window;
        } else if (name == "--duration") {
            const auto duration = number(value);
            if (!duration || *duration <= 0 || *duration > max_duration) return bad();
            options.duration = *duration;
        } else if (name == "--codes") {
            const auto codes = count(value);
            if (!codes || *codes > 899999) return bad();
            options.codes = *codes;
        } else if (name == "--clients") {
            const auto clients = count(value);
            if (!clients || *clients == 0 || *clients > max_connections) return bad();
            options.clients = *clients;
        } else if (name == "--hold") {
            const auto hold = number(value);
            if (!hold || *hold <= 0 || *hold > 60) return bad();
            options.hold = *hold;
        } else if (name == "--input-rate") {
            const auto rate = number(value);
            if (!rate || *rate <= 0 || *rate > 1e6) return bad();
            options.input_rate = *rate;
        } else if (name == "--threads") {
            const auto threads = count(value);
            if (!threads || *threads == 0 || *threads > 4) return bad();
            options.threads = static_cast<unsigned>(*threads);
        } else if (name == "--sources") {
            const auto sources = count(value);
            if (!sources || *sources > 250) return bad();
            options.sources = *sources;
        } else if (name == "--heartbeat") {
            const auto heartbeat = number(value);
            if (!heartbeat || *heartbeat < 0 || *heartbeat > max_duration) return bad();
            options.heartbeat = *heartbeat;
        } else if (name == "--proxy-pid") {
            const auto pid = count(value);
            if (!pid || *pid == 0 || *pid > 0x3fffffff) return bad();
            options.proxy_pids.push_back(static_cast<pid_t>(*pid));
        } else if (name == "--server-pid") {
            const auto pid = count(value);
            if (!pid || *pid == 0 || *pid > 0x3fffffff) return bad();
            options.server_pid = static_cast<pid_t>(*pid);
        } else {
            return "unknown option " + std::string(name);
        }
    }
    // Source addresses from 127.0.0.2 on reach loopback destinations only.
    const auto loopback_v4 = [](const boost::asio::ip::tcp::endpoint& server) {
        return server.address().is_v4() && server.address().is_loopback();
    };
    if (options.sources > 0 && !(loopback_v4(options.server) && loopback_v4(options.viewer_server())))
        return "--sources needs --addr and --viewer-addr on 127.0.0.0/8";
    if (!options.agents_only() && options.agents * (options.viewers + 1) > max_connections)
        return "too many connections: agents x (viewers + 1) must stay within " + std::to_string(max_connections);
    return options;
}

}  // namespace ostrivo::load
