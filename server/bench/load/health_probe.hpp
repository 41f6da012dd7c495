#pragma once
// /health asked over and over while something else loads the server: on keep-alive
// connections opened beforehand, one request after the other with a short pause.

#include "connections.hpp"
#include "latency.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace ostrivo::load {

class HealthProbes {
public:
    // Opens `connections` connections, before the load they are to measure.
    static asio::awaitable<HealthProbes> open(const tcp::endpoint& server, std::size_t connections);

    // Asks until `go_on` answers false; the latency of every answer. Throws when an
    // answer is not 200.
    asio::awaitable<LatencySummary> run(std::function<bool()> go_on);

private:
    std::vector<std::unique_ptr<HttpConnection>> connections_;
};

}  // namespace ostrivo::load
