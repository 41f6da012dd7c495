#pragma once
// The lists run: /health latency alone and while long lists are fetched in a loop.

#include "options.hpp"

namespace ostrivo::load {

// Creates `--codes` support codes and opens `--agents` idle agent sessions, then
// measures /health for `--duration` seconds three times: alone, while GET
// /api/codes runs in a loop, and while GET /api/sessions does. Prints the figures;
// answers the process exit status.
int run_lists(const Options& options);

}  // namespace ostrivo::load
