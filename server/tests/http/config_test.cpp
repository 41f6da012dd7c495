#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrivo::config {
namespace {

struct AddressCase {
    const char* text;
    const char* canonical;  // nullptr: not a socket address
};

TEST(ListenAddress, ParsesLiteralAddressesOnly) {
    const AddressCase cases[] = {
        {"0.0.0.0:3002", "0.0.0.0:3002"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]:9000", "[::1]:9000"},
        {"[::]:80", "[::]:80"},
        {"[0:0:0:0:0:0:0:1]:443", "[::1]:443"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"", nullptr},
        {"localhost:3002", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1: 80", nullptr},
        {"::1:9000", nullptr},
        {"[::1]", nullptr},
        {"[::1]9000", nullptr},
        {"[127.0.0.1]:80", nullptr},
        {"1.2.3:80", nullptr},
        {"01.2.3.4:80", nullptr},
        {" 127.0.0.1:80", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_socket_address(*parsed), c.canonical) << c.text;
        }
    }
}

struct DebugCase {
    const char* value;  // nullptr: unset
    bool debug;
};

TEST(ConfigLoad, DebugIsOneOrTrueInAnyCase) {
    const DebugCase cases[] = {
        {"1", true},      {"true", true},  {"TRUE", true}, {"True", true},   {"tRuE", true},
        {"yes", false},   {" 1", false},   {"1 ", false},  {"0", false},     {"", false},
        {"false", false}, {"\xff", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv("DEBUG", c.value, 1);
        else ::unsetenv("DEBUG");
        EXPECT_EQ(Config::load().debug, c.debug) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("DEBUG");
}

TEST(ConfigLoad, OptionalTextsKeepEmptyValuesAndDropInvalidUnicode) {
    ::setenv("DATABASE_URL", "", 1);
    ::setenv("JWT_SECRET", "\xc3\x28", 1);
    auto config = Config::load();
    EXPECT_EQ(config.database_url, std::optional<std::string>(""));
    EXPECT_EQ(config.jwt_secret, std::nullopt);
    ::unsetenv("DATABASE_URL");
    ::unsetenv("JWT_SECRET");
    config = Config::load();
    EXPECT_EQ(config.database_url, std::nullopt);
}

struct TimeoutCase {
    const char* name;
    const char* value;  // nullptr: unset
    long seconds;       // -1: refused
};

TEST(Timeouts, WholeSecondsOrTheDefault) {
    const TimeoutCase cases[] = {
        {"WS_IDLE_TIMEOUT", nullptr, 60},   {"SHUTDOWN_TIMEOUT", nullptr, 10},
        {"WS_IDLE_TIMEOUT", "0", 0},        {"WS_IDLE_TIMEOUT", "45", 45},
        {"SHUTDOWN_TIMEOUT", "007", 7},     {"SHUTDOWN_TIMEOUT", "999999999", 999999999},
        {"WS_IDLE_TIMEOUT", "", -1},        {"WS_IDLE_TIMEOUT", "1.5", -1},
        {"WS_IDLE_TIMEOUT", "-1", -1},      {"WS_IDLE_TIMEOUT", "30s", -1},
        {"SHUTDOWN_TIMEOUT", " 5", -1},     {"SHUTDOWN_TIMEOUT", "1000000000", -1},
        {"SHUTDOWN_TIMEOUT", "\xff", -1},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv(c.name, c.value, 1);
        const auto loaded = Timeouts::load();
        ::unsetenv(c.name);
        const auto label = std::string(c.name) + "=" + (c.value ? c.value : "(unset)");
        if (c.seconds < 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << label;
            EXPECT_EQ(std::get<std::string>(loaded), std::string(c.name) + " must be a whole number of seconds");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Timeouts>(loaded)) << label;
        const auto& timeouts = std::get<Timeouts>(loaded);
        const auto value = std::string(c.name) == "WS_IDLE_TIMEOUT" ? timeouts.ws_idle : timeouts.shutdown;
        EXPECT_EQ(value.count(), c.seconds) << label;
    }
}

}  // namespace
}  // namespace ostrivo::config
