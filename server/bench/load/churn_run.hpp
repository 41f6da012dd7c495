#pragma once
// The churn run: agents with support codes and their viewers connect, stream for
// a moment and leave, over and over, ending in every way a session can end.

#include "options.hpp"

namespace ostrivo::load {

// Runs `--agents` lanes for the duration, then checks through REST that nothing
// of the run is left; prints connections per second and the server's memory.
// Answers the process exit status.
int run_churn(const Options& options);

}  // namespace ostrivo::load
