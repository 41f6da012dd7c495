#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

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

TEST(ConfigLoad, DurationsAreWholeSecondsWithTheirDefaults) {
    ::unsetenv("CODE_TTL");
    ::unsetenv("CODE_RETENTION");

    for (const auto* name : {"CODE_TTL", "WS_IDLE_TIMEOUT", "SHUTDOWN_TIMEOUT"}) {
        ::setenv(name, "45", 1);
        const auto loaded = Config::load();
        const auto value = std::string(name) == "CODE_TTL"          ? loaded.code_ttl
                           : std::string(name) == "WS_IDLE_TIMEOUT" ? loaded.ws_idle_timeout
                                                                    : loaded.shutdown_timeout;
        EXPECT_EQ(value, std::chrono::seconds(45)) << name;
        ::setenv(name, "1.5", 1);
        EXPECT_THROW(Config::load(), std::invalid_argument) << name;
        ::unsetenv(name);
    }
    const auto defaults = Config::load();
    EXPECT_EQ(defaults.code_ttl, std::chrono::seconds(0));
    EXPECT_EQ(defaults.code_retention, std::chrono::seconds(86400));
    EXPECT_EQ(defaults.ws_idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(defaults.shutdown_timeout, std::chrono::seconds(10));

    struct Case {
        const char* text;
        std::optional<long long> seconds;
    };
    const Case cases[] = {
        {"0", 0},          {"1", 1},          {"3600", 3600},       {"000042", 42},
        {"316224000", 316224000},             {"316224001", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt},
        {"5s", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_seconds(c.text);
        EXPECT_EQ(parsed ? std::optional<long long>(parsed->count()) : std::nullopt, c.seconds) << c.text;
        ::setenv("CODE_RETENTION", c.text, 1);
        if (c.seconds) {
            EXPECT_EQ(Config::load().code_retention.count(), *c.seconds) << c.text;
        } else {
            EXPECT_THROW(Config::load(), std::invalid_argument) << c.text;
        }
    }
    ::unsetenv("CODE_RETENTION");
}

}  // namespace
}  // namespace ostrivo::config
