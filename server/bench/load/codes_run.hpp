#pragma once
// The codes run: support codes created and validated over REST, as fast as the store
// behind them allows.

#include "options.hpp"

namespace ostrivo::load {

// `options.clients` keep-alive connections, each for `options.duration` seconds: POST
// /api/codes, then GET the new code's validate route, over and over. Prints codes
// created per second, the latencies of both requests and the errors; answers the exit
// status.
int run_codes(const Options& options);

}  // namespace ostrivo::load
