#pragma once
// Reading a JSON request body, with the answers that refuse one: 415 for a body
// not announced as JSON, 413 and 400 from reading it, 400 for text that is not
// well-formed JSON, 422 for well-formed JSON of the wrong shape.

#include "http/exchange.hpp"
#include "support_codes/support_code.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrivo::api {

inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;

// True for "application/json" and every "application/<name>+json", in any letter
// case and with any well-formed parameters (a charset, for instance).
bool is_json_content_type(std::string_view content_type);

template <class T>
using ParsedOrRejection = std::variant<T, http::Reply>;

// A create request from an object with the optional string keys "technician_id"
// and "technician_name" (null counts as absent, other keys are ignored, either
// key given twice is refused), or from an array of those two values in that order.
ParsedOrRejection<support_codes::CreateCodeRequest> parse_create_code_request(std::string_view body);

// Checks the content type, reads the body (at most json_body_limit bytes) and parses it.
http::asio::awaitable<ParsedOrRejection<support_codes::CreateCodeRequest>> read_create_code_request(
    http::Exchange& exchange);

// The values of `keys`, in that order, from an object in which each of them holds a
// string; other keys are ignored, a missing key or one given twice is refused (422).
ParsedOrRejection<std::vector<std::string>> parse_string_fields(std::string_view body,
                                                                std::span<const std::string_view> keys);
http::asio::awaitable<ParsedOrRejection<std::vector<std::string>>> read_string_fields(
    http::Exchange& exchange, std::span<const std::string_view> keys);

}  // namespace ostrivo::api
