#pragma once
// The REST code suites run twice: against a server with its codes in its own memory, and
// (built with OSTRIVO_CODES_IN_POSTGRES) against one with authentication on and its codes
// in a PostgreSQL database of the test's own, every request carrying a technician's
// token. What differs between the two is said here, once.

#include "http_client.hpp"
#include "server_process.hpp"

#ifdef OSTRIVO_CODES_IN_POSTGRES
#include "jwt_mint.hpp"
#include "postgres_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#endif

#include <string>

namespace ostrivo::e2e::code_store {

#ifdef OSTRIVO_CODES_IN_POSTGRES
inline constexpr bool in_postgres = true;
#else
inline constexpr bool in_postgres = false;
#endif

// The technician whose token the requests carry with authentication on.
inline constexpr std::string_view technician = "ana";
inline constexpr std::string_view secret = "REST code suites' secret, thirty-two bytes or more";

// `options` with the settings that put the server's codes where this build keeps them.
inline ServerOptions server_options(ServerOptions options = {}) {
#ifdef OSTRIVO_CODES_IN_POSTGRES
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) c = static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
    options.env["JWT_SECRET"] = std::string(secret);
    options.env["DATABASE_URL"] = shared_postgres().create_database("rest_" + name.substr(0, 50));
#endif
    return options;
}

// `headers` and, with authentication on, the technician's token.
inline Headers signed_in(Headers headers = {}) {
#ifdef OSTRIVO_CODES_IN_POSTGRES
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    headers.emplace_back("Authorization",
                         "Bearer " + test::mint(test::hs256_header,
                                                fmt::format(R"({{"sub":"{0}","name":"{0}","role":"technician",)"
                                                            R"("iat":{1},"exp":{2}}})",
                                                            technician, now, now + 3600),
                                                secret));
#endif
    return headers;
}

// Who a code is created by when the request names `asked` (or no one): a signed-in
// technician creates codes in their own name.
inline std::string creator(std::string asked) { return in_postgres ? std::string(technician) : asked; }

// How the log line of an action a technician asked for ends.
inline std::string action_line_end() {
    return in_postgres ? " technician=" + std::string(technician) + "\n" : std::string("\n");
}

}  // namespace ostrivo::e2e::code_store
