#pragma once
// Command line of the load tool.

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrivo::load {

struct Options {
    enum class Mode {
        stream,  // agents send frames to their viewers
        input,   // viewers send mouse events to their agents
        idle,    // agents connect and stay silent; the server's memory per connection
        churn,   // agents with codes and viewers connect, stream a moment and leave, over and over
        lists,   // /health latency alone and while long lists are fetched in a loop
        storm,   // agents all connect at once, as after a restart
        codes,   // clients create support codes and validate them over REST
    };

    Mode mode = Mode::stream;
    // Where agents, and every REST request, connect; viewers connect to `viewer_server`,
    // the same unless --viewer-addr names another node of a cluster.
    boost::asio::ip::tcp::endpoint server{boost::asio::ip::address_v4::loopback(), 3002};
    std::optional<boost::asio::ip::tcp::endpoint> viewer_address;
    std::size_t agents = 1;
    std::size_t viewers = 1;          // per agent
    std::size_t frame_bytes = 65536;  // payload of each frame
    double rate = 0;                  // frames/s per agent; 0: as fast as the window allows
    std::size_t window = 8;           // frames an agent may be ahead of its slowest viewer
    double duration = 5;              // seconds of sending
    double input_rate = 1000;         // mouse events/s per viewer
    double hold = 0.25;               // seconds each churn cycle streams
    std::size_t codes = 100000;       // support codes the lists run creates
    std::size_t clients = 8;          // keep-alive REST connections of the codes run
    unsigned threads = 1;
    std::size_t sources = 0;          // loopback source addresses from 127.0.0.2 on; 0: the kernel's choice
    double heartbeat = 0;             // seconds between an idle agent's heartbeats; 0: none
    std::optional<pid_t> server_pid;
    std::vector<pid_t> proxy_pids;    // processes in front of the server, counted with it
    bool tls = false;                 // every connection over TLS
    std::string ca_file;              // with TLS: the PEM authority to trust; empty: no verification

    const boost::asio::ip::tcp::endpoint& viewer_server() const { return viewer_address ? *viewer_address : server; }

    // The run opens agent connections only, without viewers.
    bool agents_only() const { return mode == Mode::idle || mode == Mode::lists || mode == Mode::storm; }
};

// The options, or a message saying what is wrong with the command line.
std::variant<Options, std::string> parse_options(int argc, char** argv);

std::string usage();

}  // namespace ostrivo::load
