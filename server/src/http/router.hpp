#pragma once
// Exact path matching, segment by segment; a ":name" segment matches one non-empty
// segment and hands its percent-decoded text to the handler. Every route is registered
// with the rule of who may call it.

#include "http/exchange.hpp"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostrivo::http {

// Who may call a route. The router only carries the rule: the access check put in
// front of the handlers (check_access) gives it effect; without one every route is open.
enum class Access {
    anyone,
    code_lookup,      // anyone; failed look-ups of the path's support code count against the address
    staff,            // technicians and administrators
    metrics_readers,  // administrators and metrics scrapers
    admins,           // administrators
    agent,            // an agent that its support code or its own token vouches for
};

using Handler = std::function<asio::awaitable<Reply>(Exchange&)>;

// Reads what a route's handler needs from the request, before access is checked: so a
// malformed request keeps its own answer, and the check sees what was read. The value,
// or the refusal.
template <class Input>
using Reader = std::variant<Input, Reply> (*)(const Exchange&);
template <class Input>
using InputHandler = std::function<asio::awaitable<Reply>(Exchange&, Input&)>;

// Nothing when the request may reach its handler, else the refusal.
using AccessCheck = std::function<asio::awaitable<std::optional<Reply>>(Access, Exchange&)>;

// The answer to a request whose access check or handler failed with `problem`, or
// nothing to let the failure end the connection as any other does.
using FailureAnswer = std::function<std::optional<Reply>(const std::exception& problem, const Exchange&)>;

struct RouteRule {
    std::string pattern;
    bhttp::verb method;
    Access access;
};

class Router {
public:
    Router& route(std::string_view pattern, bhttp::verb method, Access access, Handler handler);
    // A route whose handler gets what `read` made of the request (also left on the
    // exchange, see Exchange::input).
    template <class Input>
    Router& route(std::string_view pattern, bhttp::verb method, Access access, Reader<Input> read,
                  std::type_identity_t<InputHandler<Input>> handler);
    // Answers paths the table does not know, for anyone.
    Router& fallback(Handler handler);

    // Applies each route's rule to every request for it, routes added later included.
    Router& check_access(AccessCheck check);
    // The check in force, empty when there is none: a check put in front of it may
    // hand on to it.
    const AccessCheck& access_check() const { return check_; }

    // Turns failures of a kind the server knows how to answer (a database out of reach,
    // say) into replies.
    Router& answer_failures(FailureAnswer answer);

    // Every method of every route with its rule.
    std::vector<RouteRule> rules() const;

    asio::awaitable<Reply> dispatch(Exchange& exchange) const;

private:
    // The request's refusal, or nothing once what the handler needs is on the exchange.
    using InputReader = std::function<std::optional<Reply>(Exchange&)>;

    struct Endpoint {
        Access access;
        InputReader read;  // empty when the handler reads the request itself
        Handler handler;
    };

    struct Route {
        std::string pattern;
        std::vector<std::string> segments;
        std::map<bhttp::verb, Endpoint> methods;
    };

    Router& add(std::string_view pattern, bhttp::verb method, Endpoint endpoint);
    const Route* find(std::string_view path, PathParams& params) const;

    std::vector<Route> routes_;
    Handler fallback_;
    AccessCheck check_;
    FailureAnswer answer_failure_;
};

template <class Input>
Router& Router::route(std::string_view pattern, bhttp::verb method, Access access, Reader<Input> read,
                      std::type_identity_t<InputHandler<Input>> handler) {
    InputReader reader = [read](Exchange& exchange) -> std::optional<Reply> {
        auto result = read(exchange);
        if (auto* refusal = std::get_if<Reply>(&result)) return std::move(*refusal);
        exchange.set_input(std::get<Input>(std::move(result)));
        return std::nullopt;
    };
    Handler adapted = [handler = std::move(handler)](Exchange& exchange) {
        return handler(exchange, *exchange.input<Input>());
    };
    return add(pattern, method, Endpoint{access, std::move(reader), std::move(adapted)});
}

// Percent-decodes `text`; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace ostrivo::http
