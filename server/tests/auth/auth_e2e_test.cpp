// Authentication end to end: the real binary with JWT_SECRET set, a real SQLite file in
// its working directory, the account tool run as a separate process, and tokens minted
// by the test itself.

#include "http_client.hpp"
#include "jwt_mint.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The server gets it as JWT_SECRET and the test signs with it, so both have to use this one
// constant. Below 32 bytes the server would refuse to start.
constexpr std::string_view secret = "end-to-end secret, thirty-two bytes or more";
constexpr const char* code_pattern = "Created support code: ([0-9]{6})";

using Env = std::map<std::string, std::string>;

// The server's clock: std::time reads a coarser one, which near a second's turn can
// still show the second before the one the server has already stamped.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Entries in extra replace the defaults of the same name, so a test can put in a bad value. They
// cannot take one away: a test that wants a variable unset has to erase it from the result.
std::map<std::string, std::string> auth_env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"NO_COLOR", "1"}, {"JWT_SECRET", std::string(secret)}, {"DATABASE_URL", "sqlite://accounts.db"}};
    for (auto& [key, value] : extra) env[key] = value;
    return env;
}

// A token as another identity system would mint it with the shared secret.
std::string minted(std::string_view role, std::string_view sub, std::int64_t exp_from_now = 600) {
    // A negative exp_from_now gives a token that has already expired: -120 puts exp two minutes
    // into the past. The doubled braces are fmt's way to write single ones. sub and role go into
    // the JSON unescaped, so they must not contain quotes or backslashes.
    const auto now = unix_now();
    return test::mint(test::hs256_header,
                      fmt::format(R"({{"sub":"{}","name":"{}","role":"{}","iat":{},"exp":{}}})", sub, sub, role, now,
                                  now + exp_from_now),
                      secret);
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The headers of a WebSocket upgrade, so that a plain HTTP request sees the refusal
// or the 101 answer as it is.
Headers upgrade_headers(Headers extra = {}) {
    // The order matters to WebSocketChecksComeBeforeTheToken, which changes the Upgrade entry by
    // its index, 1.
    Headers headers{{"Connection", "Upgrade"},
                    {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Extra headers are added behind these and replace none of them.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

// A server with authentication on and the account tool beside it.
class AuthServer {
public:
    // env_ is declared before server_ and so is ready when the server starts. The account tool
    // gets the same map, which gives both processes the same secret and the same database setting.
    explicit AuthServer(std::map<std::string, std::string> extra = {})
        : env_(auth_env(std::move(extra))), server_(ServerOptions{.env = env_}) {}

    ServerProcess& server() { return server_; }
    unsigned short port() const { return server_.port(); }

    CommandResult tool(const std::vector<std::string>& args, const std::string& input = {}) {
        return run_server_command(args, input, env_, server_.work_dir());
    }

    // Returns nothing because ASSERT_EQ needs a void function. A failure here ends only this
    // helper; the calling test goes on and fails at its next check. The line break after the
    // password ends the line the tool reads.
    void add_user(const std::string& name, const std::string& password, const std::string& role = "technician") {
        const auto result = tool({"user", "add", name, "--role", role}, password + "\n");
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Name and password are put into the JSON as they are, so test values must not contain double
    // quotes or backslashes. An apostrophe does no harm.
    HttpResponse login(const std::string& name, const std::string& password) {
        return http_request(port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                            fmt::format(R"({{"username":"{}","password":"{}"}})", name, password));
    }

    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // refused login it returns an empty token instead of parsing a body that is not JSON.
    std::string token(const std::string& name, const std::string& password) {
        const auto answer = login(name, password);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        if (answer.status != 200) return {};
        return std::string(json::parse(answer.body).at("token").as_string());
    }

    std::string create_code(const std::string& token) {
        const auto answer = http_request(port(), "POST", "/api/codes",
                                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                         "{}");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return std::string(json::parse(answer.body).at("code").as_string());
    }

private:
    std::map<std::string, std::string> env_;
    ServerProcess server_;
};

// --- Start-up ----------------------------------------------------------------------

TEST(AuthStartup, RefusesSettingsItCannotUse) {
    struct Case {
        std::string label;
        std::map<std::string, std::string> env;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"short secret", {{"JWT_SECRET", std::string(31, 'k')}}, "Error: JWT_SECRET must be at least 32 bytes\n"},
        {"empty secret", {{"JWT_SECRET", ""}}, "Error: JWT_SECRET must be at least 32 bytes\n"},
        {"other scheme", {{"DATABASE_URL", "mysql://db/accounts"}}, "Error: DATABASE_URL must be"},
        {"no file", {{"DATABASE_URL", "sqlite://"}}, "Error: DATABASE_URL names no file"},
        {"unopenable file", {{"DATABASE_URL", "sqlite:missing/accounts.db"}}, "Error: cannot open database"},
        {"bad TOKEN_TTL", {{"TOKEN_TTL", "8h"}}, "Error: TOKEN_TTL must be a whole number"},
        {"bad CODE_ATTEMPTS_PER_MINUTE", {{"CODE_ATTEMPTS_PER_MINUTE", "0"}},
         "Error: CODE_ATTEMPTS_PER_MINUTE must be a whole number"},
    };
    for (const auto& c : cases) {
        ServerProcess server(ServerOptions{.env = auth_env(c.env), .wait_until_listening = false});
        EXPECT_EQ(server.wait_for_exit(10s), 1) << c.label;
        EXPECT_TRUE(server.errors().starts_with(c.error)) << c.label << ": " << server.errors();
        EXPECT_EQ(server.output().find("Server listening"), std::string::npos) << c.label;
    }
}

// Two servers are started, one with DATABASE_URL and one without, and each must name its database
// in the log and create the file in its own working directory. Both outputs are searched for the
// secret once start-up has been logged.
TEST(AuthStartup, SaysWhereAccountsAreKeptAndNeverShowsTheSecret) {
    AuthServer relative;
    const auto log = relative.server().wait_for_output("Authentication enabled");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("INFO ostrivo_server: Authentication enabled, accounts in SQLite database accounts.db"),
              std::string::npos)
        << *log;
    EXPECT_TRUE(std::filesystem::exists(relative.server().work_dir() / "accounts.db"));

    // Without DATABASE_URL the accounts go to ostrivo.db in the working directory.
    auto env = auth_env();
    // auth_env() always sets this variable, so it has to be taken out again to see the default.
    env.erase("DATABASE_URL");
    ServerProcess fallback(ServerOptions{.env = env});
    EXPECT_TRUE(fallback.wait_for_output("accounts in SQLite database ostrivo.db"));
    EXPECT_TRUE(std::filesystem::exists(fallback.work_dir() / "ostrivo.db"));

    for (const auto* server : {&relative.server(), &fallback}) {
        EXPECT_EQ(server->output().find(secret), std::string::npos);
        EXPECT_EQ(server->errors().find(secret), std::string::npos);
    }
}

// JWT_SECRET alone switches authentication on. DATABASE_URL is set here on purpose: by itself it
// must neither guard a route nor create the file.
TEST(AuthStartup, WithoutJwtSecretNothingIsGuardedAndNoDatabaseIsOpened) {
    ServerProcess server(ServerOptions{.env = {{"NO_COLOR", "1"}, {"DATABASE_URL", "sqlite://accounts.db"}}});
    EXPECT_EQ(http_request(server.port(), "GET", "/api/sessions").status, 200u);
    EXPECT_EQ(http_request(server.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}").status,
              200u);
    EXPECT_EQ(http_request(server.port(), "GET", "/ws/agent?agent_id=pc", upgrade_headers()).status, 101u);
    // No login route either: the path falls to the static files, which take no POST.
    EXPECT_EQ(http_request(server.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                           R"({"username":"a","password":"b"})")
                  .status,
              405u);
    EXPECT_EQ(http_request(server.port(), "POST", "/api/auth/logout").status, 405u);
    // The mode route answers in both settings, so a client can learn whether it has to sign in at
    // all.
    const auto mode = http_request(server.port(), "GET", "/api/auth/mode");
    EXPECT_EQ(mode.status, 200u);
    EXPECT_EQ(mode.body, R"({"authentication":false})");
    EXPECT_FALSE(std::filesystem::exists(server.work_dir() / "accounts.db"));
    EXPECT_EQ(server.output().find("Authentication"), std::string::npos);
}

// --- Who may use which route ---------------------------------------------------------

struct Presented {
    std::string label;
    std::optional<std::string> token;  // nothing: no Authorization header
};

// Each entry has a single fault. The claims name an admin and are valid for ten more minutes, so a
// token built on them is refused only for its signature or its algorithm. The HS512 one is even
// signed with the right secret, which shows that the algorithm is fixed and not taken from the
// token's own header.
std::vector<Presented> bad_tokens() {
    const auto now = unix_now();
    const auto claims = fmt::format(R"({{"sub":"al","name":"al","role":"admin","iat":{},"exp":{}}})", now, now + 600);
    return {
        {"no token", std::nullopt},
        {"bad signature", test::mint(test::hs256_header, claims, "another secret that is long enough!!")},
        {"expired", minted("admin", "al", -120)},
        {"alg none", test::mint_unsigned(claims)},
        {"HS512", test::mint(R"({"alg":"HS512","typ":"JWT"})", claims, secret, EVP_sha512())},
        {"not a token", std::string("opensesame")},
    };
}

// The last field is the status from behind the guard. A 400 or 404 there is as good as a 200: it
// shows that the request got past the token check and was judged by its handler.
struct GuardedRoute {
    std::string method;
    std::string target;
    unsigned answer_with_good_token;
};

// Completes a request so that the token is the only thing left to refuse. WebSocket routes look at
// the upgrade headers before the token, and creating a code needs a JSON body; without these the
// answer would be about the request and not about the token.
HttpResponse call(unsigned short port, const GuardedRoute& route, const std::optional<std::string>& token) {
    Headers headers;
    if (token) headers = bearer(*token);
    if (route.target.starts_with("/ws/")) headers = upgrade_headers(headers);
    std::string body;
    if (route.method == "POST" && route.target == "/api/codes") {
        headers.emplace_back("Content-Type", "application/json");
        body = "{}";
    }
    return http_request(port, route.method, route.target, headers, body);
}

TEST(AuthRoutes, StaffRoutesNeedATechnicianOrAdminToken) {
    AuthServer auth;
    const std::string unknown_session = "00000000-0000-4000-8000-000000000000";
    // The code and the sessions named here are unknown. With a bad token the answer must still be
    // 401, so the token is checked before anything is looked up. The viewer route upgrades even
    // for an unknown session, hence 101.
    const std::vector<GuardedRoute> routes = {
        {"GET", "/api/codes", 200},
        {"POST", "/api/codes", 200},
        {"POST", "/api/codes/123456/cancel", 400},
        {"GET", "/api/sessions", 200},
        {"GET", "/api/sessions/" + unknown_session, 404},
        {"DELETE", "/api/sessions/" + unknown_session, 404},
        {"GET", "/ws/viewer?session_id=" + unknown_session, 101},
    };
    for (const auto& route : routes) {
        const auto where = route.method + " " + route.target;
        for (const auto& presented : bad_tokens()) {
            const auto answer = call(auth.port(), route, presented.token);
            EXPECT_EQ(answer.status, 401u) << where << " with " << presented.label;
            EXPECT_EQ(answer.body, "Unauthorized") << where << " with " << presented.label;
            EXPECT_EQ(answer.header("www-authenticate"), "Bearer") << where << " with " << presented.label;
        }
        // This token is genuine but has the wrong role, which gives 403. The 401 above is for
        // requests without a usable token, and it comes with the Bearer challenge.
        const auto agent = call(auth.port(), route, minted("agent", "pc-1"));
        EXPECT_EQ(agent.status, 403u) << where << " with an agent token";
        EXPECT_EQ(agent.body, "Forbidden") << where;
        for (const auto* role : {"technician", "admin"})
            EXPECT_EQ(call(auth.port(), route, minted(role, "al")).status, route.answer_with_good_token)
                << where << " with a " << role << " token";
    }
}

// Goes through the edges of what counts as a usable token: where it is carried, how exactly its
// times are taken, and which claims it cannot do without.
TEST(AuthRoutes, TokensCanComeAsQueryParameterAndWithinTheClockLeeway) {
    AuthServer auth;
    const std::string viewer = "/ws/viewer?session_id=00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(http_request(auth.port(), "GET", viewer + "&access_token=" + minted("technician", "al"),
                           upgrade_headers())
                  .status,
              101u);
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions?access_token=" + minted("admin", "al")).status, 200u);
    // A token in the query is held to the same role rule as one in the header.
    EXPECT_EQ(http_request(auth.port(), "GET", viewer + "&access_token=" + minted("agent", "al"), upgrade_headers())
                  .status,
              403u);
    // Expired 20 seconds ago and still accepted, to allow for clocks that differ. Tokens that
    // expired 60 or 120 seconds ago are refused elsewhere in these tests, so the leeway has to
    // stay between the two.
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(minted("admin", "al", -20))).status, 200u);
    // Credentials of another scheme count as no token: 401, not 403.
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", {{"Authorization", "Basic YWw6cHc="}}).status, 401u);

    const auto now = unix_now();
    // Not valid for another 300 seconds, far more than the leeway covers.
    const auto future = test::mint(
        test::hs256_header,
        fmt::format(R"({{"sub":"al","role":"admin","exp":{},"nbf":{}}})", now + 600, now + 300), secret);
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(future)).status, 401u);
    // A token without exp would never end, so it is refused although its signature and role are
    // good.
    const auto no_exp = test::mint(test::hs256_header, R"({"sub":"al","role":"admin"})", secret);
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(no_exp)).status, 401u);
    // An unknown role spoils the token as a whole, hence 401 and not the 403 of a known role that
    // lacks the right.
    const auto unknown_role = test::mint(
        test::hs256_header, fmt::format(R"({{"sub":"al","role":"owner","exp":{}}})", now + 600), secret);
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(unknown_role)).status, 401u);
}

TEST(AuthRoutes, OpenRoutesStayOpen) {
    AuthServer auth;
    // Checking a code needs no token. It answers 200 even for a code that was never issued; the
    // body says whether it is valid.
    const std::vector<std::pair<std::string, unsigned>> open = {
        {"/health", 200}, {"/login", 200}, {"/dashboard", 200}, {"/index.html", 200},
        {"/api/codes/123456/validate", 200},
    };
    for (const auto& [target, status] : open) EXPECT_EQ(http_request(auth.port(), "GET", target).status, status) << target;
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/auth/mode").body, R"({"authentication":true})");
    // Browsers send a preflight without the Authorization header, so asking for a token here would
    // block every request from another origin.
    const auto preflight = http_request(auth.port(), "OPTIONS", "/api/sessions",
                                        {{"Origin", "https://console.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
}

// None of these requests carries a token, yet none is answered with Unauthorized: first the
// upgrade headers are checked, then the query, and the token only after both.
TEST(AuthRoutes, WebSocketChecksComeBeforeTheToken) {
    AuthServer auth;
    auto no_upgrade = upgrade_headers();
    // Index 1 is the Upgrade entry of upgrade_headers().
    no_upgrade[1].second = "h2c";
    const auto refused = http_request(auth.port(), "GET", "/ws/viewer?session_id=x", no_upgrade);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "`Upgrade` header did not include 'websocket'");
    const auto no_query = http_request(auth.port(), "GET", "/ws/viewer", upgrade_headers());
    EXPECT_EQ(no_query.body, "Failed to deserialize query string: missing field `session_id`");
    const auto no_agent_id = http_request(auth.port(), "GET", "/ws/agent", upgrade_headers());
    EXPECT_EQ(no_agent_id.body, "Failed to deserialize query string: missing field `agent_id`");
}

// --- Agents ---------------------------------------------------------------------------

TEST(AuthAgents, CodesAndAgentTokensDecideWhoMayConnect) {
    AuthServer auth;
    const auto technician = minted("technician", "al");
    // Four codes, one for each state a code can be in when an agent arrives. The first is left as
    // created; the others are moved on below, before the table is run.
    const auto pending = auth.create_code(technician);
    const auto connected = auth.create_code(technician);
    const auto completed = auth.create_code(technician);
    const auto cancelled = auth.create_code(technician);

    // Has to stay open to the end of the test. The block below shows that a code becomes completed
    // once its agent leaves, so closing this one would change what the connected row tests.
    WsClient holder(auth.port(), "/ws/agent?agent_id=holder&support_code=" + connected);
    // The log line shows that the server has linked the code. Without waiting for it the table
    // could run while the code is still pending.
    ASSERT_TRUE(auth.server().wait_for_output("Linking support code " + connected));
    {
        WsClient done(auth.port(), "/ws/agent?agent_id=done&support_code=" + completed);
        done.close();
        // Completion follows the close on the server's side, so the test waits for it in the log
        // instead of assuming it.
        ASSERT_TRUE(auth.server().wait_for_output("Support code " + completed + " marked as completed"));
    }
    ASSERT_EQ(http_request(auth.port(), "POST", "/api/codes/" + cancelled + "/cancel", bearer(technician)).status,
              200u);

    struct Case {
        std::string label;
        std::string query;
        Headers headers;
        unsigned status;
        std::string body;
    };
    // A code decides by itself: while it is pending, connected or cancelled the upgrade goes
    // through, and a completed or unknown one gives 403. Without a code the token has to have the
    // role agent and a sub equal to the agent_id. Another agent's token and a technician's are
    // genuine but not right here, so 403; a missing or expired one gives 401.
    const std::vector<Case> cases = {
        {"pending code", "agent_id=a&support_code=" + pending, {}, 101, ""},
        {"connected code", "agent_id=b&support_code=" + connected, {}, 101, ""},
        {"cancelled code", "agent_id=c&support_code=" + cancelled, {}, 101, ""},
        {"completed code", "agent_id=d&support_code=" + completed, {}, 403, "Invalid support code"},
        {"unknown code", "agent_id=e&support_code=000001", {}, 403, "Invalid support code"},
        {"no code, no token", "agent_id=pc-1", {}, 401, "Unauthorized"},
        {"no code, own token", "agent_id=pc-1", bearer(minted("agent", "pc-1")), 101, ""},
        {"no code, own token in the query", "agent_id=pc-1&access_token=" + minted("agent", "pc-1"), {}, 101, ""},
        {"no code, another agent's token", "agent_id=pc-1", bearer(minted("agent", "pc-2")), 403, "Forbidden"},
        {"no code, a technician's token", "agent_id=pc-1", bearer(technician), 403, "Forbidden"},
        {"no code, expired own token", "agent_id=pc-1", bearer(minted("agent", "pc-1", -60)), 401, "Unauthorized"},
    };
    for (const auto& c : cases) {
        const auto answer = http_request(auth.port(), "GET", "/ws/agent?" + c.query, upgrade_headers(c.headers));
        EXPECT_EQ(answer.status, c.status) << c.label;
        // After a 101 there is no HTTP body left to compare.
        if (c.status != 101) {
            EXPECT_EQ(answer.body, c.body) << c.label;
        }
    }

    // A cancelled code keeps its path: the agent gets the notice and a Close.
    WsClient late(auth.port(), "/ws/agent?agent_id=late&support_code=" + cancelled);
    EXPECT_EQ(late.next_binary(), proto::encode(proto::Message{proto::Disconnect{
                                      "Support session was cancelled by technician"}}));
    const auto closed = late.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
}

// --- Login -----------------------------------------------------------------------------

TEST(AuthLogin, IssuesATokenThatTheRoutesAccept) {
    AuthServer auth(Env{{"TOKEN_TTL", "3600"}});
    auth.add_user("alice", "correct horse", "admin");
    // Taken before the login, so that exp can be held between this moment and the one after it,
    // each plus 3600, without knowing in which second the token was made.
    const auto before = unix_now();
    const auto answer = auth.login("alice", "correct horse");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const auto body = json::parse(answer.body).as_object();
    std::vector<std::string> keys;
    // The parser keeps the members in the order of the text, so this fixes the order of the keys
    // as well as their names.
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "token_type", "expires_at", "name", "role"}));
    EXPECT_EQ(body.at("token_type"), "Bearer");
    EXPECT_EQ(body.at("name"), "alice");
    EXPECT_EQ(body.at("role"), "admin");
    EXPECT_EQ(answer.body.find(' '), std::string::npos);  // compact

    const std::string token(body.at("token").as_string());
    // The claims are read straight from the token, so the test sees what was signed and not what
    // the answer says about it.
    const auto claims = json::parse(test::payload_of(token)).as_object();
    EXPECT_EQ(claims.at("sub"), "alice");
    EXPECT_EQ(claims.at("role"), "admin");
    const auto exp = claims.at("exp").as_int64();
    EXPECT_EQ(exp - claims.at("iat").as_int64(), 3600);
    EXPECT_GE(exp, before + 3600);
    EXPECT_LE(exp, unix_now() + 3600);
    // expires_at is the same moment as the token's exp, written in UTC with "Z".
    const std::time_t exp_time = exp;
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&exp_time));
    EXPECT_EQ(body.at("expires_at"), expected);

    // The round trip: what login hands out must open a guarded route.
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(token)).status, 200u);
    EXPECT_TRUE(auth.server().wait_for_output("Login succeeded technician=alice address=127.0.0.1"));
}

TEST(AuthLogin, RefusesWrongCredentialsAndMalformedBodies) {
    AuthServer auth;
    auth.add_user("alice", "correct horse");
    struct Case {
        std::string label;
        Headers headers;
        std::string body;
        unsigned status;
        std::string text;
    };
    const Headers json_type{{"Content-Type", "application/json"}};
    // The first three rows must not differ in their answer, so that it does not tell whether a
    // name exists. The third also shows that names are compared with their case. The rest fail
    // before any password is looked at: 415 for the content type, 400 for text that is not JSON,
    // 422 for JSON of the wrong shape. text is how the body begins.
    const std::vector<Case> cases = {
        {"wrong password", json_type, R"({"username":"alice","password":"wrong horse"})", 401,
         "Invalid username or password"},
        {"unknown user", json_type, R"({"username":"mallory","password":"correct horse"})", 401,
         "Invalid username or password"},
        {"name in other case", json_type, R"({"username":"Alice","password":"correct horse"})", 401,
         "Invalid username or password"},
        {"no content type", {}, R"({"username":"alice","password":"correct horse"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"empty body", json_type, "", 400, "Failed to parse the request body as JSON: "},
        {"missing password", json_type, R"({"username":"alice"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `password`"},
        {"number as password", json_type, R"({"username":"alice","password":12345678})", 422,
         "Failed to deserialize the JSON body into the target type: password: invalid type: number"},
    };
    for (const auto& c : cases) {
        const auto answer = http_request(auth.port(), "POST", "/api/auth/login", c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.label;
        EXPECT_TRUE(answer.body.starts_with(c.text)) << c.label << ": " << answer.body;
    }
    // Names are logged in quotes. alice's wrong password comes before this request, so her line is
    // already in the log returned here.
    const auto log = auth.server().wait_for_output(R"(Login failed username="mallory" address=127.0.0.1)");
    ASSERT_TRUE(log) << auth.server().output();
    EXPECT_NE(log->find(R"(WARN ostrivo_server: Login failed username="alice" address=127.0.0.1)"), std::string::npos);
    // Neither a wrong password nor a right one that was sent with the wrong name may reach the
    // log.
    EXPECT_EQ(log->find("wrong horse"), std::string::npos);
    EXPECT_EQ(log->find("correct horse"), std::string::npos);
}

// Takes a copy because it has to sort. With an even count it picks the upper of the two middle
// values, index 2 of 4, and the list must not be empty.
double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// If an unknown name were refused without the cost of a password check, the time alone would tell
// which names exist. The test compares medians of whole requests, so one slow request does not
// decide it.
TEST(AuthLogin, UnknownNamesTakeAsLongAsWrongPasswords) {
    AuthServer auth;
    auth.add_user("alice", "correct horse");
    const auto timed = [&](const std::string& name, const std::string& password) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = auth.login(name, password);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // A throttled answer could come without a password check, and its time would mean nothing
        // here.
        EXPECT_NE(answer.status, 429u);
        return took.count();
    };
    // Four of each: a fifth failure would lock the name.
    std::vector<double> known, unknown, success;
    // The three kinds take turns, so a change in the machine's load touches all of them. Each
    // unknown name is used once, and the eight failures together stay below the twenty allowed for
    // one address.
    for (int i = 0; i < 4; ++i) {
        known.push_back(timed("alice", "wrong horse " + std::to_string(i)));
        unknown.push_back(timed("nobody" + std::to_string(i), "wrong horse"));
        success.push_back(timed("alice", "correct horse"));
    }
    const double ratio = median_ms(unknown) / median_ms(known);
    std::printf("login: success %.1f ms, wrong password %.1f ms, unknown user %.1f ms (median of 4; ratio %.2f)\n",
                median_ms(success), median_ms(known), median_ms(unknown), ratio);
    // A generous bound: both run one Argon2id verification, a look-up would be 100x faster.
    EXPECT_GT(ratio, 0.5);
    EXPECT_LT(ratio, 2.0);
}

unsigned retry_after(const HttpResponse& answer) { return static_cast<unsigned>(std::stoul(answer.header("retry-after"))); }

// Five failures lock the name, and the sixth try is refused although its password is right: a lock
// that yielded to the right password would still let guessing go on.
TEST(AuthLogin, ThrottlesANameAfterFiveFailuresEvenWithTheRightPassword) {
    AuthServer auth;
    auth.add_user("bob", "bob's password");
    auth.add_user("carol", "carol's password");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(auth.login("bob", "guess " + std::to_string(i)).status, 401u);
    const auto locked = auth.login("bob", "bob's password");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(locked.body, "Too many login attempts");
    // The wait is at most 900 seconds. The lower bound leaves 100 seconds for the time the logins
    // themselves take.
    EXPECT_GT(retry_after(locked), 800u);
    EXPECT_LE(retry_after(locked), 900u);
    EXPECT_EQ(auth.login("carol", "carol's password").status, 200u);  // other names are not held up
}

TEST(AuthLogin, ThrottlesAnAddressAfterTwentyFailures) {
    AuthServer auth;
    auth.add_user("carol", "carol's password");
    // i / 4 spreads the twenty failures over five names, guess0 to guess4, with four each. No name
    // reaches its own limit of five, so the refusal that follows can only come from the count for
    // the address.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(auth.login("guess" + std::to_string(i / 4), "guess").status, 401u);
    // carol has not failed once; she is held up because she comes from the same address.
    const auto locked = auth.login("carol", "carol's password");
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(locked.body, "Too many login attempts");
    EXPECT_GT(retry_after(locked), 0u);
    EXPECT_LE(retry_after(locked), 900u);
}

// --- The account tool -------------------------------------------------------------------

TEST(AuthTool, ManagesAccountsWhileTheServerRuns) {
    AuthServer auth;
    // The steps run in order against one database while the server has it open, so later rows
    // depend on earlier ones.
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out_or_error;  // the start of stdout, or of stderr on failure
    };
    // Only alice and carol are added, as the list in the middle shows; every other attempt must
    // leave the accounts as they are. Without --role an account is a technician. A password line
    // may end in CRLF as well as LF, and no input at all is told apart from a password that is too
    // short.
    const std::vector<Step> steps = {
        {{"user", "add", "alice"}, "first password\n", 0, "User alice added (technician)"},
        {{"user", "add", "alice"}, "first password\n", 1, "Error: user alice already exists"},
        {{"user", "add", "carol", "--role", "admin"}, "carol's password\r\n", 0, "User carol added (admin)"},
        {{"user", "add", "dave", "--role", "agent"}, "dave's password\n", 1, "Error: --role must be technician or admin"},
        {{"user", "add", "erin"}, "short\n", 1, "Error: the password must have at least 8 characters"},
        {{"user", "add", "erin"}, "", 1, "Error: no password on standard input"},
        {{"user", "add", "bad name"}, "a password\n", 1, "Error: a user name must not contain"},
        {{"user", "list"}, "", 0, "alice technician\ncarol admin\n"},
        {{"user", "password", "nobody"}, "a password\n", 1, "Error: no user named nobody"},
        {{"user", "remove", "nobody"}, "", 1, "Error: no user named nobody"},
        {{"user", "frobnicate", "alice"}, "", 1, "Error: usage: "},
        {{"token"}, "", 1, "Error: usage: "},
    };
    for (const auto& step : steps) {
        const auto result = auth.tool(step.args, step.input);
        const auto label = fmt::format("{}", fmt::join(step.args, " "));
        EXPECT_EQ(result.status, step.status) << label << ": " << result.err;
        // A successful step is judged by its standard output, a failed one by its error output.
        const auto& seen = step.status == 0 ? result.out : result.err;
        EXPECT_TRUE(seen.starts_with(step.out_or_error)) << label << ": " << seen;
    }
    // The table compares only beginnings, so the list is read again in full: the failed steps have
    // added nothing.
    EXPECT_EQ(auth.tool({"user", "list"}).out, "alice technician\ncarol admin\n");
    // The tool started no server and logged nothing.
    EXPECT_EQ(auth.tool({"user", "list"}).out.find("Ostrivo Server"), std::string::npos);
}

// Follows one account through a password change, a removal and a new start under the same name,
// with a second account beside it that must not notice any of this.
TEST(AuthTool, PasswordChangeAndRemovalEndTheAccountsTokensAtOnce) {
    AuthServer auth;
    auth.add_user("alice", "first password");
    auth.add_user("carol", "carol's password");
    const auto first = auth.token("alice", "first password");
    const auto carol = auth.token("carol", "carol's password");
    // Returns the status rather than a yes or no: 200 while the token is accepted, 401 once it is
    // not.
    const auto works = [&](const std::string& token) {
        return http_request(auth.port(), "GET", "/api/codes", bearer(token)).status;
    };
    EXPECT_EQ(works(first), 200u);

    // The tool is a process of its own and tells the server nothing but what it writes to the
    // database. The token must still fail on the very next request, long before its exp.
    ASSERT_EQ(auth.tool({"user", "password", "alice"}, "second password\n").status, 0);
    EXPECT_EQ(works(first), 401u);
    EXPECT_EQ(auth.login("alice", "first password").status, 401u);
    const auto second = auth.token("alice", "second password");
    EXPECT_EQ(works(second), 200u);
    EXPECT_EQ(works(carol), 200u);  // other accounts' tokens go on working

    ASSERT_EQ(auth.tool({"user", "remove", "alice"}).status, 0);
    EXPECT_EQ(works(second), 401u);
    EXPECT_EQ(auth.login("alice", "second password").status, 401u);

    // The same name added again does not revive the old tokens.
    auth.add_user("alice", "second password");
    // The account exists again, with the same name and password, but a token from before the
    // removal does not belong to it.
    EXPECT_EQ(works(second), 401u);
    EXPECT_EQ(works(carol), 200u);
    // Tokens minted elsewhere are judged by signature and claims alone.
    EXPECT_EQ(works(minted("technician", "alice")), 200u);
}

TEST(AuthLogout, EndsThePresentedTokenAndNoOther) {
    AuthServer auth;
    auth.add_user("alice", "alice's password");
    // Two logins of one account, possibly within the same second and so with the same name and
    // times. The server still has to tell the two tokens apart, or signing out of one would end
    // both.
    const auto signed_out = auth.token("alice", "alice's password");
    const auto other_tab = auth.token("alice", "alice's password");
    const auto elsewhere = minted("technician", "alice");
    const auto logout = [&](const std::optional<std::string>& token) {
        return http_request(auth.port(), "POST", "/api/auth/logout", token ? bearer(*token) : Headers{}).status;
    };
    const auto status = [&](const std::string& token) {
        return http_request(auth.port(), "GET", "/api/codes", bearer(token)).status;
    };
    // The same question for a token in the query of a WebSocket upgrade, so that a signed-out
    // token is refused however it is presented.
    const auto viewer_status = [&](const std::string& token) {
        const auto target = "/ws/viewer?session_id=00000000-0000-4000-8000-000000000000&access_token=" + token;
        return http_request(auth.port(), "GET", target, upgrade_headers()).status;
    };

    // Signing out needs a valid token itself: none, an unreadable one, and further down one that
    // is already signed out all give 401.
    EXPECT_EQ(logout(std::nullopt), 401u);
    EXPECT_EQ(logout("not-a-token"), 401u);
    EXPECT_EQ(logout(signed_out), 204u);
    EXPECT_TRUE(auth.server().wait_for_output("Logout technician=alice"));
    EXPECT_EQ(status(signed_out), 401u);
    EXPECT_EQ(viewer_status(signed_out), 401u);
    EXPECT_EQ(logout(signed_out), 401u);
    EXPECT_EQ(status(other_tab), 200u);  // another sign-in of the same account goes on
    // A token minted elsewhere can be signed out as well.
    EXPECT_EQ(logout(elsewhere), 204u);
    EXPECT_EQ(status(elsewhere), 401u);
}

TEST(AuthTool, PrintsAgentTokensTheServerAccepts) {
    AuthServer auth;
    const auto result = auth.tool({"token", "agent", "pc-7", "--days", "2"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    // Takes off the line break that the tool prints after the token; it must not end up in a
    // header.
    const auto token = result.out.substr(0, result.out.size() - 1);
    const auto claims = json::parse(test::payload_of(token)).as_object();
    EXPECT_EQ(claims.at("sub"), "pc-7");
    EXPECT_EQ(claims.at("role"), "agent");
    // Two days are 172,800 seconds.
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 2 * 86400);
    // The token is bound to the name it was made for: the same one opens pc-7 and is refused with
    // 403 for pc-8.
    EXPECT_EQ(http_request(auth.port(), "GET", "/ws/agent?agent_id=pc-7", upgrade_headers(bearer(token))).status,
              101u);
    EXPECT_EQ(http_request(auth.port(), "GET", "/ws/agent?agent_id=pc-8", upgrade_headers(bearer(token))).status,
              403u);

    // The line break can stay here: it follows the signature, the last part of the token, and only
    // the middle part is read.
    const auto default_days = json::parse(test::payload_of(auth.tool({"token", "agent", "pc-7"}).out)).as_object();
    EXPECT_EQ(default_days.at("exp").as_int64() - default_days.at("iat").as_int64(), 365 * 86400);

    // Run with an empty environment, so there is no secret to sign with; the tool has to say so
    // and not print a token.
    const auto no_secret = run_server_command({"token", "agent", "pc-7"}, "", {}, auth.server().work_dir());
    EXPECT_EQ(no_secret.status, 1);
    EXPECT_EQ(no_secret.err, "Error: JWT_SECRET is not set\n");
    EXPECT_EQ(auth.tool({"token", "agent", "pc-7", "--days", "0"}).status, 1);
    EXPECT_EQ(auth.tool({"token", "robot"}).status, 1);
    // metrics is a role for tokens, not for accounts. The password is long enough, so the role is
    // the only reason to refuse.
    EXPECT_EQ(auth.tool({"user", "add", "scraper", "--role", "metrics"}, "long enough password\n").status, 1);
}

TEST(AuthMetrics, TheScrapeNeedsAnAdminOrAMetricsToken) {
    AuthServer auth;
    const auto printed = auth.tool({"token", "metrics", "--days", "30"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Without the line break that the tool prints after it.
    const auto scraper = printed.out.substr(0, printed.out.size() - 1);
    const auto claims = json::parse(test::payload_of(scraper)).as_object();
    EXPECT_EQ(claims.at("role"), "metrics");
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 30 * 86400);

    const auto scrape = [&](const Headers& headers) { return http_request(auth.port(), "GET", "/metrics", headers); };
    const auto anonymous = scrape({});
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.header("www-authenticate"), "Bearer");
    // Both tokens are genuine, so the answer is 403. The expired metrics token below has the right
    // role but is no longer valid, so it gets 401.
    EXPECT_EQ(scrape(bearer(minted("technician", "al"))).status, 403u);
    EXPECT_EQ(scrape(bearer(minted("agent", "pc-1"))).status, 403u);
    EXPECT_EQ(scrape(bearer(minted("metrics", "scraper", -120))).status, 401u);
    // The role alone decides: a token from the tool, an admin's, and a metrics token with another
    // sub are all accepted.
    for (const auto& token : {scraper, minted("admin", "root"), minted("metrics", "other-scraper")}) {
        const auto answer = scrape(bearer(token));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_NE(answer.body.find("ostrivo_build_info{version=\"0.1.0\"} 1"), std::string::npos) << answer.body;
    }
    // The scraper's token opens nothing else.
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/sessions", bearer(scraper)).status, 403u);
    // The session id is not even well formed, yet the answer is 403, so the role is judged before
    // the id.
    EXPECT_EQ(http_request(auth.port(), "GET", "/ws/viewer?session_id=x", upgrade_headers(bearer(scraper))).status,
              403u);
}

// --- Code attempt limits -------------------------------------------------------------------

TEST(AuthCodeAttempts, FailedLookUpsFromOneAddressAreLimited) {
    // A limit of three keeps the test short: three failed look-ups are allowed within the minute
    // and whatever follows is refused.
    AuthServer auth(Env{{"CODE_ATTEMPTS_PER_MINUTE", "3"}});
    const auto technician = minted("technician", "al");
    const auto code = auth.create_code(technician);
    const auto validate = [&](const std::string& which) {
        return http_request(auth.port(), "GET", "/api/codes/" + which + "/validate");
    };
    // Successful look-ups are not counted.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(validate(code).status, 200u);

    // Three failures on two routes: a validate, an agent's upgrade and another validate. They have
    // to share one count for the address, or the limit could not be reached here. An unknown code
    // is answered with 200 by validate and counts as a failure all the same.
    EXPECT_NE(validate("000001").body.find("Invalid code"), std::string::npos);
    EXPECT_EQ(http_request(auth.port(), "GET", "/ws/agent?agent_id=a&support_code=000002", upgrade_headers()).status,
              403u);
    EXPECT_EQ(validate("000003").status, 200u);

    // This code is good and was accepted five times above, but once the limit is reached it is no
    // longer looked up.
    const auto limited = validate(code);
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.body, "Too many attempts");
    EXPECT_GT(retry_after(limited), 0u);
    EXPECT_LE(retry_after(limited), 60u);
    // The agent route is closed by the same count, even with a valid code.
    const auto agent = http_request(auth.port(), "GET", "/ws/agent?agent_id=a&support_code=" + code, upgrade_headers());
    EXPECT_EQ(agent.status, 429u);
    EXPECT_EQ(agent.body, "Too many attempts");
    // Staff routes and agents with their own token are not code look-ups.
    EXPECT_EQ(http_request(auth.port(), "GET", "/api/codes", bearer(technician)).status, 200u);
    EXPECT_EQ(http_request(auth.port(), "GET", "/ws/agent?agent_id=pc", upgrade_headers(bearer(minted("agent", "pc"))))
                  .status,
              101u);
}

// --- Who did what -----------------------------------------------------------------------------

TEST(AuthLog, NamesTheTechnicianOfEachAction) {
    AuthServer auth;
    auth.add_user("alice", "alice's password");
    const auto token = auth.token("alice", "alice's password");

    // The body claims another name. created_by and the log must take theirs from the token, so
    // that nobody can act under a name of their own choosing.
    const auto created = http_request(auth.port(), "POST", "/api/codes",
                                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                      R"({"technician_name":"Mallory"})");
    ASSERT_EQ(created.status, 200u);
    const auto record = json::parse(created.body).as_object();
    EXPECT_EQ(record.at("created_by"), "alice");
    const std::string code(record.at("code").as_string());
    EXPECT_TRUE(auth.server().wait_for_output("Created support code: " + code + " technician=alice"));

    WsClient agent(auth.port(), "/ws/agent?agent_id=pc&support_code=" + code);
    // Gives back what the group in the pattern captured, here the session id, which the test can
    // learn only from the log.
    const auto session = auth.server().wait_for_match("Linking support code [0-9]+ to session ([0-9a-f-]{36})");
    ASSERT_TRUE(session);
    // The agent and this viewer stay connected to the end, so the session is still online when it
    // is disconnected below.
    WsClient viewer(auth.port(), "/ws/viewer?session_id=" + *session + "&access_token=" + token);
    EXPECT_TRUE(auth.server().wait_for_match("(joined session: " + *session + " technician=alice)"));

    EXPECT_EQ(http_request(auth.port(), "DELETE", "/api/sessions/" + *session, bearer(token)).status, 200u);
    EXPECT_TRUE(auth.server().wait_for_output("Session " + *session + " disconnected by admin technician=alice"));

    // The code is linked to a session by now and can still be cancelled; the log again names the
    // account behind the token.
    EXPECT_EQ(http_request(auth.port(), "POST", "/api/codes/" + code + "/cancel", bearer(token)).status, 200u);
    EXPECT_TRUE(auth.server().wait_for_output("INFO ostrivo_server: Cancelled support code: " + code +
                                              " technician=alice"));
}

}  // namespace
}  // namespace ostrivo::e2e
