#pragma once
// The idle run: what the server keeps per agent connection that sends nothing.

#include "options.hpp"

namespace ostrivo::load {

// Opens `options.agents` agent connections, reads the server's resident memory
// before and after, closes them again. Prints the figures; answers the exit status.
int run_idle(const Options& options);

}  // namespace ostrivo::load
