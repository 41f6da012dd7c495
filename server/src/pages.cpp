#include "pages.hpp"

#include "http/blocking.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace ostrivo::pages {
namespace {

// An open failure, a read error and invalid UTF-8 all give nullopt; an empty file gives an empty
// string, which still counts as a page.
std::optional<std::string> read_text_file(const char* path) {
    http::FileHandle file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char piece[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.fd(), piece, sizeof piece);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(piece, static_cast<std::size_t>(got));
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

boost::asio::awaitable<http::Reply> serve_page(http::Exchange& exchange, const char* path) {
    // Capturing the bare pointer is enough because the callers pass string literals, which outlive
    // the suspension.
    auto text = co_await http::run_blocking(exchange.blocking_executor(), [path] { return read_text_file(path); });
    if (!text) co_return http::text(http::Status::not_found, "Page not found");
    co_return http::html(std::move(*text));
}

}  // namespace

boost::asio::awaitable<http::Reply> health(http::Exchange&) { co_return http::text(http::Status::ok, "OK"); }

http::Handler ready(Readiness ready) {
    return [ready = std::move(ready)](http::Exchange&) -> boost::asio::awaitable<http::Reply> {
        if (ready && !ready()) co_return http::text(http::Status::service_unavailable, "Not ready");
        co_return http::text(http::Status::ok, "OK");
    };
}

boost::asio::awaitable<http::Reply> serve_login(http::Exchange& exchange) {
    return serve_page(exchange, "static/login.html");
}

boost::asio::awaitable<http::Reply> serve_dashboard(http::Exchange& exchange) {
    return serve_page(exchange, "static/dashboard.html");
}

}  // namespace ostrivo::pages
