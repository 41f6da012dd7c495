#include "auth/guard.hpp"

#include "api/json_body.hpp"
#include "auth/attempts.hpp"
#include "http/blocking.hpp"
#include "http/form.hpp"
#include "log.hpp"
#include "relay/upgrade.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <array>

namespace ostrivo::auth {
namespace {

using namespace std::chrono_literals;
using http::Exchange;
using http::Reply;
using http::asio::awaitable;
namespace asio = http::asio;

constexpr AttemptRule login_names_rule{"login_name", 5, 15min};
constexpr AttemptRule login_addresses_rule{"login_address", 20, 15min};
constexpr auto code_window = 60s;
constexpr std::array<std::string_view, 2> login_fields = {"username", "password"};

Reply unauthorized() {
    Reply reply = http::text(http::Status::unauthorized, "Unauthorized");
    reply.message.set(http::bhttp::field::www_authenticate, "Bearer");
    return reply;
}

Reply forbidden() { return http::text(http::Status::forbidden, "Forbidden"); }

Reply too_many(std::string text, std::chrono::seconds wait) {
    Reply reply = http::text(http::Status::too_many_requests, std::move(text));
    reply.message.set(http::bhttp::field::retry_after, std::to_string(wait.count()));
    return reply;
}

// The token of a request: "Authorization: Bearer <token>", else the query parameter
// access_token (for browsers' WebSockets, which cannot set headers).
std::optional<std::string> presented_token(const Exchange& exchange) {
    const auto& header = exchange.header();
    if (const auto found = header.find(http::bhttp::field::authorization); found != header.end()) {
        const std::string_view value(found->value().data(), found->value().size());
        constexpr std::string_view scheme = "bearer ";
        if (value.size() <= scheme.size() || !boost::beast::iequals(value.substr(0, scheme.size()), scheme))
            return std::nullopt;
        auto token = value.substr(scheme.size());
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        return std::string(token);
    }
    std::optional<std::string> token;
    for (auto& [key, value] : http::parse_form(exchange.query())) {
        if (key != "access_token") continue;
        if (token) return std::nullopt;  // two tokens: neither is taken
        token = std::move(value);
    }
    return token;
}

}  // namespace

struct Guard::State {
    TokenCodec codec;
    std::shared_ptr<Accounts> accounts;
    std::shared_ptr<store::CodeStore> codes;
    std::int64_t token_ttl;
    std::unique_ptr<AttemptLimit> login_names;
    std::unique_ptr<AttemptLimit> login_addresses;
    std::unique_ptr<AttemptLimit> code_lookups;

    State(const Settings& settings, std::shared_ptr<Accounts> accounts, std::shared_ptr<store::CodeStore> codes,
          const AttemptLimits& limits)
        : codec(settings.secret), accounts(std::move(accounts)), codes(std::move(codes)),
          token_ttl(settings.token_ttl), login_names(limits(login_names_rule)),
          login_addresses(limits(login_addresses_rule)),
          code_lookups(limits({"code_lookup", settings.code_attempts_per_minute, code_window})) {}

    // The claims of the request's token, or the 401 answer. A token this server issued
    // for an account must still match the account's credentials; tokens minted
    // elsewhere are judged by their signature and claims alone. No signed-out token passes.
    std::variant<Claims, Reply> authenticate(const Exchange& exchange) const {
        const auto token = presented_token(exchange);
        if (!token) return unauthorized();
        auto claims = codec.verify(*token, unix_now());
        if (!claims) return unauthorized();
        if (claims->stamp && !accounts->is_current(claims->subject, *claims->stamp)) return unauthorized();
        if (accounts->is_revoked(*token)) return unauthorized();
        return std::move(*claims);
    }

    // The 429 answer while the client's address has used up its code look-ups.
    awaitable<std::optional<Reply>> code_lookups_exhausted(std::string client) {
        if (auto wait = co_await code_lookups->blocked(std::move(client)))
            co_return too_many("Too many attempts", *wait);
        co_return std::nullopt;
    }
};

namespace {

using StatePtr = std::shared_ptr<Guard::State>;
using http::Access;

bool is_staff(Role role) { return role == Role::technician || role == Role::admin; }

// Technicians and administrators; the handler learns who asks.
std::optional<Reply> refuse_non_staff(const Guard::State& state, Exchange& exchange) {
    auto checked = state.authenticate(exchange);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    auto& claims = std::get<Claims>(checked);
    if (!is_staff(claims.role)) return forbidden();
    exchange.set_user(std::move(claims.name));
    return std::nullopt;
}

std::optional<Reply> refuse_non_admin(const Guard::State& state, Exchange& exchange) {
    auto checked = state.authenticate(exchange);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    auto& claims = std::get<Claims>(checked);
    if (claims.role != Role::admin) return forbidden();
    exchange.set_user(std::move(claims.name));
    return std::nullopt;
}

// Administrators and the scrapers' own tokens.
std::optional<Reply> refuse_non_metrics_reader(const Guard::State& state, const Exchange& exchange) {
    auto checked = state.authenticate(exchange);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    const auto role = std::get<Claims>(checked).role;
    if (role != Role::admin && role != Role::metrics) return forbidden();
    return std::nullopt;
}

// An agent's support code, unless it is pending, connected or cancelled: then the
// refusal, and the look-up counts against the client's address.
awaitable<std::optional<Reply>> refuse_code(Guard::State& state, std::string code, asio::ip::address peer) {
    const auto client = client_key(peer);
    if (auto refusal = co_await state.code_lookups_exhausted(client)) co_return refusal;
    const auto status = co_await state.codes->status(std::move(code));
    if (status && *status != support_codes::CodeStatus::completed) co_return std::nullopt;
    co_await state.code_lookups->fail(client);
    co_return http::text(http::Status::forbidden, "Invalid support code");
}

// An agent without a code, unless its own agent token came with it: then the refusal.
std::optional<Reply> refuse_agent(const Guard::State& state, const std::string& agent_id, const Exchange& exchange) {
    auto checked = state.authenticate(exchange);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    const auto& claims = std::get<Claims>(checked);
    if (claims.role != Role::agent || claims.subject != agent_id) return forbidden();
    return std::nullopt;
}

// With a support code, the code vouches for the agent as long as it is pending or
// connected (a cancelled one keeps its own refusal on the open socket); without one,
// only the agent's own token will do, so that nobody can take over a persistent
// session by naming its agent id. The parameters are the ones the endpoint read.
awaitable<std::optional<Reply>> refuse_unvouched_agent(Guard::State& state, const Exchange& exchange) {
    const auto* params = exchange.input<relay::AgentParams>();
    if (params == nullptr) co_return forbidden();  // a route with this rule that reads no agent: nobody may pass
    if (params->support_code) co_return co_await refuse_code(state, *params->support_code, exchange.peer());
    co_return refuse_agent(state, params->agent_id, exchange);
}

// Code validation stays open to customers' agents, but an address that keeps naming
// codes that do not exist is slowed down to a few guesses a minute.
awaitable<std::optional<Reply>> refuse_code_lookup(Guard::State& state, const Exchange& exchange) {
    const auto client = client_key(exchange.peer());
    if (auto refusal = co_await state.code_lookups_exhausted(client)) co_return refusal;
    std::string code(exchange.param("code"));
    const auto status = co_await state.codes->status(std::move(code));
    if (!status) co_await state.code_lookups->fail(client);
    co_return std::nullopt;
}

// A route's rule applied to one request: nothing when it may pass, else the refusal.
awaitable<std::optional<Reply>> check(StatePtr state, Access access, Exchange& exchange) {
    switch (access) {
    case Access::anyone: co_return std::nullopt;
    case Access::code_lookup: co_return co_await refuse_code_lookup(*state, exchange);
    case Access::staff: co_return refuse_non_staff(*state, exchange);
    case Access::metrics_readers: co_return refuse_non_metrics_reader(*state, exchange);
    case Access::admins: co_return refuse_non_admin(*state, exchange);
    case Access::agent: co_return co_await refuse_unvouched_agent(*state, exchange);
    }
    co_return forbidden();  // a rule this guard does not know lets nobody pass
}

Reply login_answer(const Guard::State& state, const store::Account& account) {
    const auto role = parse_role(account.role).value_or(Role::technician);
    const auto now = unix_now();
    Claims claims{.subject = account.name,
                  .name = account.name,
                  .role = role,
                  .issued_at = now,
                  .expires_at = now + state.token_ttl,
                  .stamp = account.stamp,
                  .id = util::Uuid::random_v4().to_string()};
    boost::json::object body;
    body["token"] = state.codec.sign(claims);
    body["token_type"] = "Bearer";
    body["expires_at"] = util::format_rfc3339_z(util::UtcTime(std::chrono::seconds(claims.expires_at)));
    body["name"] = account.name;
    body["role"] = to_string(role);
    return http::json(boost::json::serialize(body));
}

void log_failed_login(const std::string& username, const std::string& address) {
    // The name is the client's own text: quoted and escaped, it cannot forge a line.
    const auto quoted = fmt::format("{:?}", username);
    log::write(log::Level::warn, log::target::server, "Login failed", {{"username", quoted}, {"address", address}});
}

void log_login(const std::string& name, const std::string& address) {
    log::write(log::Level::info, log::target::server, "Login succeeded", {{"technician", name}, {"address", address}});
}

// POST /api/auth/login
awaitable<Reply> login(StatePtr state, Exchange& exchange) {
    auto fields = co_await api::read_string_fields(exchange, login_fields);
    if (auto* rejection = std::get_if<Reply>(&fields)) co_return std::move(*rejection);
    auto& values = std::get<std::vector<std::string>>(fields);
    const std::string username = std::move(values[0]);
    const std::string password = std::move(values[1]);

    const auto client = client_key(exchange.peer());
    const auto name_wait = co_await state->login_names->blocked(username);
    const auto address_wait = co_await state->login_addresses->blocked(client);
    if (name_wait || address_wait)
        co_return too_many("Too many login attempts", std::max(name_wait.value_or(0s), address_wait.value_or(0s)));

    // Argon2id takes tens of milliseconds and MiB: never on an I/O thread. The call
    // captures only pointers, into this frame, which waits for it.
    auto* accounts = state->accounts.get();
    auto account = co_await http::run_blocking(exchange.blocking_executor(), [accounts, &username, &password] {
        return accounts->check_password(username, password);
    });
    const auto address = exchange.peer().to_string();
    if (!account) {
        co_await state->login_names->fail(username);
        co_await state->login_addresses->fail(client);
        log_failed_login(username, address);
        co_return http::text(http::Status::unauthorized, "Invalid username or password");
    }
    co_await state->login_names->clear(username);
    log_login(account->name, address);
    co_return login_answer(*state, *account);
}

// POST /api/auth/logout: the presented token stops working here and on every server
// sharing the account store.
awaitable<Reply> logout(StatePtr state, Exchange& exchange) {
    auto checked = state->authenticate(exchange);
    if (auto* refusal = std::get_if<Reply>(&checked)) co_return std::move(*refusal);
    const auto& claims = std::get<Claims>(checked);
    const auto token = presented_token(exchange).value();
    auto* accounts = state->accounts.get();
    co_await http::run_blocking(exchange.blocking_executor(),
                                [accounts, &token, &claims] { accounts->revoke(token, claims); });
    log::write(log::Level::info, log::target::server, "Logout", {{"technician", claims.name}});
    co_return http::empty(http::Status::no_content);
}

// GET /api/auth/mode with authentication on.
awaitable<Reply> mode(Exchange&) { co_return http::json(R"({"authentication":true})"); }

}  // namespace

Guard::Guard(const Settings& settings, std::shared_ptr<Accounts> accounts, std::shared_ptr<store::CodeStore> codes,
             AttemptLimits limits)
    : state_(std::make_shared<State>(settings, std::move(accounts), std::move(codes), limits)) {}

void Guard::protect(http::Router& router) const {
    router.route("/api/auth/login", http::bhttp::verb::post, Access::anyone,
                 [state = state_](Exchange& exchange) { return login(state, exchange); });
    router.check_access(
        [state = state_](Access access, Exchange& exchange) { return check(state, access, exchange); });
    // The handler checks the token it ends itself: any token this server would accept.
    router.route("/api/auth/logout", http::bhttp::verb::post, Access::anyone,
                 [state = state_](Exchange& exchange) { return logout(state, exchange); });
    router.route("/api/auth/mode", http::bhttp::verb::get, Access::anyone, mode);
}

}  // namespace ostrivo::auth
