// The relay's load tool: agents and viewers over loopback against a running server.

#include "churn_run.hpp"
#include "codes_run.hpp"
#include "connections.hpp"
#include "idle_run.hpp"
#include "lists_run.hpp"
#include "options.hpp"
#include "process_usage.hpp"
#include "relay_run.hpp"
#include "storm_run.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    namespace load = ostrivo::load;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(load::usage().c_str(), stdout);
            return 0;
        }
    }
    auto parsed = load::parse_options(argc, argv);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n%s", error->c_str(), load::usage().c_str());
        return 2;
    }
    const auto& options = std::get<load::Options>(parsed);

    using Mode = load::Options::Mode;
    const auto connections = options.mode == Mode::codes ? options.clients
                             : options.agents_only()     ? options.agents
                                                         : options.agents * (options.viewers + 1);
    const auto open_files = load::raise_open_files_limit();
    if (connections + 64 > open_files) {
        std::fprintf(stderr, "%zu connections need more open files than the limit of %llu\n", connections,
                     static_cast<unsigned long long>(open_files));
        return 2;
    }
    try {
        if (options.tls) load::use_tls(options.ca_file);
        load::use_sources(options.sources);
        const int status = options.mode == Mode::idle    ? load::run_idle(options)
                           : options.mode == Mode::churn ? load::run_churn(options)
                           : options.mode == Mode::lists ? load::run_lists(options)
                           : options.mode == Mode::storm ? load::run_storm(options)
                           : options.mode == Mode::codes ? load::run_codes(options)
                                                         : load::run_relay(options);
        std::fflush(stdout);
        return status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ostrivo-load: %s\n", failure.what());
        return 1;
    }
}
