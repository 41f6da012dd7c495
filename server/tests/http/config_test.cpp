#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace ostrivo::config {
namespace {

struct AddressCase {
    const char* text;
    const char* canonical;  // nullptr: not a socket address
};

// Each accepted text is parsed and formatted again, which also checks the canonical form:
// [0:0:0:0:0:0:0:1]:443 comes back as [::1]:443. Port 0 and port 65535 pass while 65536 fails, and
// an IPv6 address needs its brackets.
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
            // ASSERT stops the test here, because the next line dereferences the result.
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_socket_address(*parsed), c.canonical) << c.text;
        }
    }
}

// Sets the given variables and clears every other setting, before and after a test.
class Environment {
public:
    explicit Environment(const std::map<std::string, std::string>& values = {}) {
        // Clearing first keeps variables from the developer's shell or the build machine out of
        // the test.
        clear();
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    Environment(const char* name, const char* value)
        : Environment(std::map<std::string, std::string>{{name, value}}) {}
    ~Environment() { clear(); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    static void clear() {
        for (const char* name : {"DATABASE_URL", "JWT_SECRET", "DEBUG", "LISTEN_ADDR", "NO_COLOR", "SUPPORT_URL",
                                 "CODE_TTL", "CODE_RETENTION", "WS_IDLE_TIMEOUT", "SHUTDOWN_TIMEOUT", "TOKEN_TTL",
                                 "CODE_ATTEMPTS_PER_MINUTE", "TLS_CERT_FILE", "TLS_KEY_FILE", "CLUSTER_NODE_URL",
                                 "CLUSTER_SECRET", "CLUSTER_NODE_NAME", "CLUSTER_CA_FILE"})
            ::unsetenv(name);
    }
};

// Exactly the shortest length accepted; the refusal table tries 31 bytes.
const std::string secret(32, 'k');

struct DebugCase {
    const char* value;  // nullptr: unset
    bool debug;
};

// Only the letter case is flexible: surrounding spaces aren't trimmed, and "yes" or invalid UTF-8
// count as false without an error.
TEST(ConfigLoad, DebugIsOneOrTrueInAnyCase) {
    const DebugCase cases[] = {
        {"1", true},      {"true", true},  {"TRUE", true}, {"True", true},   {"tRuE", true},
        {"yes", false},   {" 1", false},   {"1 ", false},  {"0", false},     {"", false},
        {"false", false}, {"\xff", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        // The chosen object is built directly in env, which is why this compiles although
        // Environment can't be copied.
        const Environment env = c.value ? Environment("DEBUG", c.value) : Environment();
        // The unset case prints a text of its own because a null pointer must not be streamed as a
        // string.
        EXPECT_EQ(Config::load().debug, c.debug) << (c.value ? c.value : "(unset)");
    }
}

TEST(ConfigLoad, DefaultsWithNothingSet) {
    const Environment env;
    const auto config = Config::load();
    EXPECT_EQ(config.database_url, std::nullopt);
    EXPECT_EQ(config.jwt_secret, std::nullopt);
    EXPECT_EQ(config.listen_address, "0.0.0.0:3002");
    EXPECT_TRUE(config.log_colour);
    EXPECT_EQ(config.codes.support_url, "wss://localhost:3002/ws/support");
    EXPECT_EQ(config.codes.ttl, std::chrono::seconds(0));
    EXPECT_EQ(config.codes.retention, std::chrono::seconds(86400));
    EXPECT_EQ(config.lifecycle.ws_idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(config.lifecycle.shutdown_timeout, std::chrono::seconds(10));
    EXPECT_EQ(config.tls, std::nullopt);
    EXPECT_EQ(config.auth, std::nullopt);
    EXPECT_EQ(database(config), (Database{Database::Kind::sqlite, "ostrivo.db"}));
}

TEST(ConfigLoad, TextsKeepEmptyValuesAndDropInvalidUnicode) {
    {
        const Environment env({{"DATABASE_URL", ""}, {"LISTEN_ADDR", ""}, {"NO_COLOR", ""}});
        const auto config = Config::load();
        EXPECT_EQ(config.database_url, std::optional<std::string>(""));
        EXPECT_EQ(config.listen_address, "");
        EXPECT_TRUE(config.log_colour);
    }
    // Authentication is off: nothing reads DATABASE_URL, so nothing refuses it.
    const Environment env({{"DATABASE_URL", "\xc3\x28"}, {"LISTEN_ADDR", "\xff"}, {"NO_COLOR", "\xff"}});
    const auto config = Config::load();
    EXPECT_EQ(config.database_url, std::nullopt);
    EXPECT_EQ(config.listen_address, "0.0.0.0:3002");
    EXPECT_FALSE(config.log_colour);
    EXPECT_THROW(database(config), Error);
}

TEST(ConfigLoad, DurationsAreWholeSecondsWithTheirDefaults) {
    // Maps a variable's name to the field it fills; a name other than the first two selects the
    // shutdown timeout.
    const auto field = [](const Config& config, std::string_view name) {
        return name == "CODE_TTL"          ? config.codes.ttl
               : name == "WS_IDLE_TIMEOUT" ? config.lifecycle.ws_idle_timeout
                                           : config.lifecycle.shutdown_timeout;
    };
    for (const auto* name : {"CODE_TTL", "WS_IDLE_TIMEOUT", "SHUTDOWN_TIMEOUT"}) {
        {
            const Environment env(name, "45");
            EXPECT_EQ(field(Config::load(), name), std::chrono::seconds(45)) << name;
        }
        const Environment env(name, "1.5");
        // A malformed duration is refused, not replaced by the default.
        EXPECT_THROW(Config::load(), Error) << name;
    }

    struct Case {
        const char* text;
        std::optional<long long> seconds;
    };
    // The upper limit of 316224000 is ten years of 366 days: 3660 times 86400 seconds. One second
    // more is refused, and so is a number too large for 64 bits, which must not wrap round to a
    // small value. Leading zeros are allowed, while signs, spaces, units and empty text are not.
    const Case cases[] = {
        {"0", 0},          {"1", 1},          {"3600", 3600},       {"000042", 42},
        {"316224000", 316224000},             {"316224001", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt},
        {"5s", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_seconds(c.text);
        EXPECT_EQ(parsed ? std::optional<long long>(parsed->count()) : std::nullopt, c.seconds) << c.text;
        // The same text goes through CODE_RETENTION as well, so the parser and the loader must
        // agree on each case.
        const Environment env("CODE_RETENTION", c.text);
        if (c.seconds) {
            EXPECT_EQ(Config::load().codes.retention.count(), *c.seconds) << c.text;
        } else {
            EXPECT_THROW(Config::load(), Error) << c.text;
        }
    }
}

TEST(ConfigLoad, AuthenticationIsOnWithASecretAndReadsItsSettingsOnlyThen) {
    {
        const Environment env({{"JWT_SECRET", secret},
                               {"DATABASE_URL", "sqlite:data/accounts.db"},
                               {"TOKEN_TTL", "60"},
                               {"CODE_ATTEMPTS_PER_MINUTE", "3"}});
        const auto config = Config::load();
        ASSERT_TRUE(config.auth);
        EXPECT_EQ(config.auth->secret, secret);
        EXPECT_EQ(config.auth->token_ttl, 60);
        EXPECT_EQ(config.auth->code_attempts_per_minute, 3u);
        EXPECT_EQ(database(config), (Database{Database::Kind::sqlite, "data/accounts.db"}));
    }
    {
        const Environment env({{"JWT_SECRET", secret}});
        const auto config = Config::load();
        ASSERT_TRUE(config.auth);
        EXPECT_EQ(config.auth->token_ttl, 28800);
        EXPECT_EQ(config.auth->code_attempts_per_minute, 10u);
        EXPECT_EQ(database(config), (Database{Database::Kind::sqlite, "ostrivo.db"}));
    }
    {
        const Environment env("DATABASE_URL", "postgresql://u:p@db/ostrivo?sslmode=require");
        EXPECT_EQ(database(Config::load()),
                  (Database{Database::Kind::postgres, "postgresql://u:p@db/ostrivo?sslmode=require"}));
    }
    const Environment env({{"DATABASE_URL", "mysql://db"}, {"TOKEN_TTL", "8h"}, {"CODE_ATTEMPTS_PER_MINUTE", "0"}});
    const auto config = Config::load();
    EXPECT_EQ(config.auth, std::nullopt);
    EXPECT_THROW(database(config), Error);  // the account tool's concern, not start-up's
}

struct RefusedCase {
    std::map<std::string, std::string> env;
    std::string error;  // the whole text after "Error: "
};

TEST(ConfigLoad, RefusesUnusableSettingsNamingThem) {
    const RefusedCase cases[] = {
        {{{"SHUTDOWN_TIMEOUT", "1.5"}},
         "SHUTDOWN_TIMEOUT must be a whole number of seconds, at most ten years: \"1.5\""},
        {{{"CODE_TTL", "\xff"}}, "CODE_TTL must be a whole number of seconds, at most ten years: \"(not UTF-8)\""},
        {{{"SUPPORT_URL", "ws://relay.example/ws/support"}},
         "SUPPORT_URL must use the wss scheme: \"ws://relay.example/ws/support\""},
        {{{"SUPPORT_URL", "\xff"}}, "SUPPORT_URL is not valid UTF-8"},
        {{{"TLS_CERT_FILE", "a.crt"}}, "TLS_CERT_FILE is set but TLS_KEY_FILE is not: set both or neither"},
        {{{"TLS_KEY_FILE", "a.key"}}, "TLS_KEY_FILE is set but TLS_CERT_FILE is not: set both or neither"},
        {{{"TLS_CERT_FILE", ""}, {"TLS_KEY_FILE", "a.key"}}, "TLS_CERT_FILE must name a file"},
        {{{"TLS_CERT_FILE", "a.crt"}, {"TLS_KEY_FILE", "\xff"}}, "TLS_KEY_FILE must name a file"},
        {{{"JWT_SECRET", std::string(31, 'k')}}, "JWT_SECRET must be at least 32 bytes"},
        {{{"JWT_SECRET", ""}}, "JWT_SECRET must be at least 32 bytes"},
        {{{"JWT_SECRET", "\xc3\x28"}}, "JWT_SECRET is not valid UTF-8"},
        {{{"JWT_SECRET", secret}, {"DATABASE_URL", "mysql://db/accounts"}},
         "DATABASE_URL must be sqlite://PATH, sqlite:PATH or a postgres:// URL"},
        {{{"JWT_SECRET", secret}, {"DATABASE_URL", "sqlite://"}}, "DATABASE_URL names no file"},
        {{{"JWT_SECRET", secret}, {"DATABASE_URL", "\xff"}}, "DATABASE_URL is not valid UTF-8"},
        {{{"JWT_SECRET", secret}, {"TOKEN_TTL", "8h"}}, "TOKEN_TTL must be a whole number from 1 to 316224000"},
        {{{"JWT_SECRET", secret}, {"CODE_ATTEMPTS_PER_MINUTE", "0"}},
         "CODE_ATTEMPTS_PER_MINUTE must be a whole number from 1 to 1000000"},
        {{{"CLUSTER_NODE_URL", "http://10.0.0.5:3002"}, {"DATABASE_URL", "postgres://db/o"}},
         "cluster mode (CLUSTER_NODE_URL) needs CLUSTER_SECRET, the same on every node"},
        {{{"CLUSTER_NODE_URL", "http://10.0.0.5:3002"}, {"CLUSTER_SECRET", std::string(31, 's')},
          {"DATABASE_URL", "postgres://db/o"}},
         "CLUSTER_SECRET must be at least 32 bytes"},
        {{{"CLUSTER_NODE_URL", "http://10.0.0.5:3002"}, {"CLUSTER_SECRET", secret}},
         "cluster mode (CLUSTER_NODE_URL) needs DATABASE_URL to name a PostgreSQL database"},
        {{{"CLUSTER_NODE_URL", "http://10.0.0.5:3002"}, {"CLUSTER_SECRET", secret},
          {"DATABASE_URL", "sqlite:accounts.db"}},
         "cluster mode (CLUSTER_NODE_URL) needs DATABASE_URL to name a PostgreSQL database"},
        {{{"CLUSTER_NODE_URL", "ws://10.0.0.5:3002"}},
         "CLUSTER_NODE_URL must be an http:// or https:// base URL such as http://10.0.0.5:3002: "
         "\"ws://10.0.0.5:3002\""},
        {{{"CLUSTER_NODE_URL", "http://10.0.0.5:3002/relay"}},
         "CLUSTER_NODE_URL must be an http:// or https:// base URL such as http://10.0.0.5:3002: "
         "\"http://10.0.0.5:3002/relay\""},
        {{{"CLUSTER_NODE_URL", ""}},
         "CLUSTER_NODE_URL must be an http:// or https:// base URL such as http://10.0.0.5:3002: \"\""},
        {{{"CLUSTER_NODE_URL", "https://node-a:3002/"}, {"CLUSTER_SECRET", secret},
          {"DATABASE_URL", "postgres://db/o"}, {"CLUSTER_NODE_NAME", "node a"}},
         "CLUSTER_NODE_NAME must be 1 to 63 letters, digits, '-', '_' or '.': \"node a\""},
    };
    for (const auto& c : cases) {
        const Environment env(c.env);
        try {
            Config::load();
            ADD_FAILURE() << "accepted; expected: " << c.error;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }

    const Environment env({{"TLS_CERT_FILE", "a.crt"}, {"TLS_KEY_FILE", "a.key"}});
    const auto tls = Config::load().tls;
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->certificate, "a.crt");
    EXPECT_EQ(tls->key, "a.key");
}

TEST(ConfigLoad, ClusterModeIsOnWithANodeUrlAndUsesTheSharedDatabaseEvenWithoutAuthentication) {
    {
        const Environment env({{"CLUSTER_NODE_URL", "https://10.0.0.5:3002"},
                               {"CLUSTER_SECRET", secret},
                               {"CLUSTER_NODE_NAME", "relay-1.eu"},
                               {"CLUSTER_CA_FILE", "/etc/ostrivo/ca.pem"},
                               {"DATABASE_URL", "postgres://u:p@db/ostrivo"}});
        const auto config = Config::load();
        ASSERT_TRUE(config.cluster);
        EXPECT_EQ(config.cluster->node_url, "https://10.0.0.5:3002");
        EXPECT_EQ(config.cluster->secret, secret);
        EXPECT_EQ(config.cluster->node_name, "relay-1.eu");
        EXPECT_EQ(config.cluster->ca_file, std::filesystem::path("/etc/ostrivo/ca.pem"));
        EXPECT_EQ(config.auth, std::nullopt);
        EXPECT_EQ(shared_database(config), (Database{Database::Kind::postgres, "postgres://u:p@db/ostrivo"}));
    }
    {
        const Environment env({{"CLUSTER_NODE_URL", "http://10.0.0.5:3002"},
                               {"CLUSTER_SECRET", secret},
                               {"DATABASE_URL", "postgresql://db/ostrivo"}});
        const auto config = Config::load();
        ASSERT_TRUE(config.cluster);
        EXPECT_FALSE(config.cluster->node_name.empty());  // the host name
        EXPECT_EQ(config.cluster->ca_file, std::nullopt);
    }
    // Without a node URL the other cluster settings, and the database, are not read.
    const Environment env({{"CLUSTER_SECRET", "short"}, {"CLUSTER_NODE_NAME", "a b"},
                           {"DATABASE_URL", "postgres://db/ostrivo"}});
    const auto config = Config::load();
    EXPECT_EQ(config.cluster, std::nullopt);
    EXPECT_EQ(shared_database(config), std::nullopt);
}

}  // namespace
}  // namespace ostrivo::config
