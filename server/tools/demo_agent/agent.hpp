#pragma once
// The demo agent's connection: joins /ws/agent, reports its status, heartbeats,
// streams its desktop while viewers watch, applies their input and answers chat.

#include "options.hpp"

namespace ostrivo::demo {

// Runs until the server sends Disconnect or closes with 1001, going away (exit
// status 0), or the connection fails or ends otherwise (1). Prints what happens
// on standard output, failures on standard error.
int run_agent(const Options& options);

}  // namespace ostrivo::demo
