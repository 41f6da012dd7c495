#pragma once
// One request as a handler sees it: method, path, query, headers, the route's path
// parameters, what the route read from the request, the body on demand, the client's
// address, and who the client is once a check in front of the handler has established it.

#include "http/reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrivo::http {

namespace asio = boost::asio;

using RequestHeader = bhttp::request_header<>;
using PathParams = std::vector<std::pair<std::string, std::string>>;

// The body as text, or the rejection that ends reading it.
using BodyOrRejection = std::variant<std::string, Reply>;

class Exchange {
public:
    // Reads the body, refusing it beyond `limit` bytes (413) or when it cannot be read (400).
    class BodyReader {
    public:
        virtual ~BodyReader() = default;
        virtual asio::awaitable<BodyOrRejection> read_body(std::size_t limit) = 0;
    };

    Exchange(const RequestHeader& header, std::string_view path, std::string_view query,
             asio::any_io_executor blocking, BodyReader& body, asio::ip::address peer = {})
        : header_(header), path_(path), query_(query), blocking_(std::move(blocking)), body_(body), peer_(peer) {}

    const RequestHeader& header() const { return header_; }
    bhttp::verb method() const { return header_.method(); }
    std::string_view path() const { return path_; }
    // The raw query string without "?"; empty when there is none.
    std::string_view query() const { return query_; }

    // The pattern of the route that answers, "static" for the static files; "none"
    // until the router has chosen.
    std::string_view route() const { return route_; }
    void set_route(std::string_view route) { route_ = route; }

    const PathParams& params() const { return params_; }
    void set_params(PathParams params) { params_ = std::move(params); }
    std::string_view param(std::string_view name) const;

    // What the route's reader made of the request (see Router::route), for the access
    // check and the handler; null before it has run or when asked for another type.
    template <class T>
    const T* input() const { return std::any_cast<T>(&input_); }
    template <class T>
    T* input() { return std::any_cast<T>(&input_); }
    void set_input(std::any input) { input_ = std::move(input); }

    asio::awaitable<BodyOrRejection> read_body(std::size_t limit) { return body_.read_body(limit); }

    // Executor for blocking work such as file reads, off the I/O threads.
    const asio::any_io_executor& blocking_executor() const { return blocking_; }

    // The TCP peer's address; forwarded-for headers are not consulted.
    const asio::ip::address& peer() const { return peer_; }

    // The authenticated user's name, when a check in front of the handler set one.
    const std::optional<std::string>& user() const { return user_; }
    void set_user(std::string name) { user_ = std::move(name); }

private:
    const RequestHeader& header_;
    std::string_view path_;
    std::string_view query_;
    asio::any_io_executor blocking_;
    BodyReader& body_;
    asio::ip::address peer_;
    std::string_view route_ = "none";
    PathParams params_;
    std::any input_;
    std::optional<std::string> user_;
};

}  // namespace ostrivo::http
