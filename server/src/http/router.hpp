#pragma once
// Exact path matching, segment by segment; a ":name" segment matches one non-empty
// segment and hands its percent-decoded text to the handler.

#include "http/exchange.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrivo::http {

using Handler = std::function<asio::awaitable<Reply>(Exchange&)>;

class Router {
public:
    Router& route(std::string_view pattern, bhttp::verb method, Handler handler);
    // Answers paths the table does not know.
    Router& fallback(Handler handler);

    // Replaces every handler in the table by what `wrapper` makes of it, given the
    // route's pattern and method: a check in front of a group of routes, say.
    using Wrapper = std::function<Handler(std::string_view pattern, bhttp::verb method, Handler handler)>;
    Router& wrap_each(const Wrapper& wrapper);

    asio::awaitable<Reply> dispatch(Exchange& exchange) const;

private:
    struct Route {
        std::string pattern;
        std::vector<std::string> segments;
        std::map<bhttp::verb, Handler> methods;
    };

    const Route* find(std::string_view path, PathParams& params) const;

    std::vector<Route> routes_;
    Handler fallback_;
};

// Percent-decodes `text`; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace ostrivo::http
