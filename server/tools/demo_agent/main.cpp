// ostrivo-demo-agent: a synthetic desktop to try the relay and its console with.

#include "agent.hpp"
#include "options.hpp"

#include <iostream>
#include <string>
#include <vector>

// Exits with 0 after printing help and 2 on a usage error; otherwise the agent's own status is
// passed on. The last std::get cannot throw, since both other alternatives have returned by then.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ostrivo::demo::parse_options(args);
    if (const auto* help = std::get_if<ostrivo::demo::Help>(&parsed)) {
        std::cout << help->text;
        return 0;
    }
    if (const auto* error = std::get_if<ostrivo::demo::UsageError>(&parsed)) {
        std::cerr << "Error: " << error->text << "\n\n" << ostrivo::demo::usage();
        return 2;
    }
    return ostrivo::demo::run_agent(std::get<ostrivo::demo::Options>(parsed));
}
