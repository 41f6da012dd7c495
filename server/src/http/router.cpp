#include "http/router.hpp"

#include "utf8.hpp"

#include <fmt/format.h>

namespace ostrivo::http {
namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment,
// so a trailing slash matters in matching. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class Endpoint>
std::string allow_header(const std::map<bhttp::verb, Endpoint>& methods) {
    std::string allow;
    for (const auto& [method, endpoint] : methods) {
        if (!allow.empty()) allow += ',';
        allow += bhttp::to_string(method);
        // dispatch answers HEAD through the GET endpoint, so a route with GET alone reports
        // "GET,HEAD".
        if (method == bhttp::verb::get) allow += ",HEAD";
    }
    return allow;
}

}  // namespace

// Works in one pass and does not decode its own output: "%2541" becomes "%41". The result may be
// invalid UTF-8, which callers have to deal with.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a cut-off "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Router& Router::route(std::string_view pattern, bhttp::verb method, Access access, Handler handler) {
    return add(pattern, method, Endpoint{access, nullptr, std::move(handler)});
}

Router& Router::add(std::string_view pattern, bhttp::verb method, Endpoint endpoint) {
    std::vector<std::string> segments;
    for (auto segment : split_path(pattern)) segments.emplace_back(segment);
    for (auto& route : routes_) {
        if (route.segments == segments) {
            // Registering the same pattern and method again replaces both the handler and its
            // access rule.
            route.methods.insert_or_assign(method, std::move(endpoint));
            return *this;
        }
    }
    routes_.push_back(Route{std::string(pattern), std::move(segments), {}});
    routes_.back().methods.emplace(method, std::move(endpoint));
    return *this;
}

// Must be set before an unknown path is dispatched, since calling an empty std::function throws.
Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::check_access(AccessCheck check) {
    check_ = std::move(check);
    return *this;
}

Router& Router::answer_failures(FailureAnswer answer) {
    answer_failure_ = std::move(answer);
    return *this;
}

std::vector<RouteRule> Router::rules() const {
    std::vector<RouteRule> rules;
    for (const auto& route : routes_)
        for (const auto& [method, endpoint] : route.methods) rules.push_back({route.pattern, method, endpoint.access});
    return rules;
}

// The first match in registration order wins, so a fixed segment must be registered before a
// ":name" at the same place. params is written only on a full match.
const Router::Route* Router::find(std::string_view path, PathParams& params) const {
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        PathParams found;
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            const auto& expected = route.segments[i];
            if (!expected.empty() && expected.front() == ':') {
                // An empty segment does not fill a parameter: "/codes/" does not match
                // "/codes/:id".
                if (segments[i].empty()) matches = false;
                else found.emplace_back(expected.substr(1), std::string(segments[i]));
            } else {
                matches = expected == segments[i];
            }
        }
        if (matches) {
            params = std::move(found);
            return &route;
        }
    }
    return nullptr;
}

asio::awaitable<Reply> Router::dispatch(Exchange& exchange) const {
    PathParams raw_params;
    const Route* route = find(exchange.path(), raw_params);
    if (route == nullptr) {
        exchange.set_route("static");
        co_return co_await fallback_(exchange);
    }
    exchange.set_route(route->pattern);

    auto method = exchange.method();
    auto found = route->methods.find(method);
    if (found == route->methods.end() && method == bhttp::verb::head) found = route->methods.find(bhttp::verb::get);
    if (found == route->methods.end()) {
        Reply reply = empty(Status::method_not_allowed);
        reply.message.set(bhttp::field::allow, allow_header(route->methods));
        co_return reply;
    }

    PathParams params;
    for (auto& [name, raw] : raw_params) {
        std::string decoded = percent_decode(raw);
        if (!is_valid_utf8(decoded))
            co_return text(Status::bad_request, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
        params.emplace_back(std::move(name), std::move(decoded));
    }
    exchange.set_params(std::move(params));

    const auto& endpoint = found->second;
    if (endpoint.read) {
        if (auto refusal = endpoint.read(exchange)) co_return std::move(*refusal);
    }
    std::optional<Reply> failure;
    try {
        if (check_) {
            if (auto refusal = co_await check_(endpoint.access, exchange)) co_return std::move(*refusal);
        }
        co_return co_await endpoint.handler(exchange);
    } catch (const std::exception& problem) {
        if (!answer_failure_) throw;
        failure = answer_failure_(problem, exchange);
        if (!failure) throw;
    }
    co_return std::move(*failure);
}

// Gives an empty view for an unknown name; otherwise the view is valid until the parameters are
// replaced or the exchange ends.
std::string_view Exchange::param(std::string_view name) const {
    for (const auto& [key, value] : params_)
        if (key == name) return value;
    return {};
}

}  // namespace ostrivo::http
