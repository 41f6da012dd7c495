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

}  // namespace
}  // namespace ostrivo::config
