#pragma once
// The stream and input runs: N agents, each joined by K viewers.

#include "options.hpp"

namespace ostrivo::load {

// Stream: agents send stamped frames once told to start; viewers measure latency
// and losses. Input: viewers send stamped mouse events; agents measure latency.
// Prints the figures; answers the process exit status.
int run_relay(const Options& options);

}  // namespace ostrivo::load
