// The support-code handlers: create, list, validate and cancel.

#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace ostrivo::api {
namespace {

using support_codes::CreateCodeRequest;

http::Reply json_answer(const boost::json::value& value) { return http::json(boost::json::serialize(value)); }

}  // namespace

awaitable<http::Reply> create_code(AppState state, http::Exchange& exchange) {
    auto request = co_await read_create_code_request(exchange);
    if (auto* rejection = std::get_if<http::Reply>(&request)) co_return std::move(*rejection);

    auto& create = std::get<CreateCodeRequest>(request);
    // A signed-in technician creates the code in their own name, whatever the body says.
    if (exchange.user()) create.technician_name = *exchange.user();
    const auto code = state.support_codes.create_code(create);
    // Only once every code of the range has been issued; records are never removed.
    if (!code) co_return http::text(http::Status::service_unavailable, "No support codes available");
    log_action(exchange, fmt::format("Created support code: {}", code->code));
    co_return json_answer(support_codes::to_json(*code));
}

awaitable<http::Reply> list_codes(AppState state, http::Exchange&) {
    const auto codes = state.support_codes.list_active_codes();
    boost::json::array list;
    list.reserve(codes.size());
    for (const auto& code : codes) list.push_back(support_codes::to_json(code));
    co_return json_answer(list);
}

awaitable<http::Reply> validate_code(AppState state, http::Exchange& exchange) {
    co_return json_answer(support_codes::to_json(state.support_codes.validate_code(exchange.param("code"))));
}

awaitable<http::Reply> cancel_code(AppState state, http::Exchange& exchange) {
    if (state.support_codes.cancel_code(exchange.param("code"))) {
        // Who cancelled which code is logged when the server knows who is asking.
        if (exchange.user())
            log_action(exchange, fmt::format("Cancelled support code: {}", exchange.param("code")));
        co_return http::text(http::Status::ok, "Code cancelled");
    }
    co_return http::text(http::Status::bad_request, "Cannot cancel code");
}

}  // namespace ostrivo::api
