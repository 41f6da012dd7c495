#pragma once
// The command-line tool in the server binary: manages accounts and prints agent
// tokens, then exits without starting the server.
//
//   user add NAME [--role technician|admin]   password: one line on standard input
//   user password NAME                        new password on standard input
//   user remove NAME
//   user list
//   token agent AGENT_ID [--days N]

#include "config.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace ostrivo::auth {

// Runs the command in `args` (the arguments after the program name); the exit status.
// Failures are written to `err` as "Error: ...".
int run_command(const std::vector<std::string>& args, const config::Config& config, std::istream& in,
                std::ostream& out, std::ostream& err);

}  // namespace ostrivo::auth
