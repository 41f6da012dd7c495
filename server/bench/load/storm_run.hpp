#pragma once
// The storm run: every agent connects at once, as after a restart of the server.

#include "options.hpp"

namespace ostrivo::load {

// Connects `options.agents` agents at once and prints the time until all are
// registered, the handshake rate and /health latency meanwhile; answers the exit status.
int run_storm(const Options& options);

}  // namespace ostrivo::load
