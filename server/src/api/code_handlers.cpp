// The support-code handlers: create, list, validate and cancel.

#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "api/sliced_list.hpp"
#include "log.hpp"

#include <boost/json/serialize.hpp>

namespace ostrivo::api {
namespace {

using support_codes::CreateCodeRequest;

// Codes looked at per slice of a list: a few microseconds each, so a slice
// holds its worker for a millisecond or two even on a busy machine.
constexpr std::size_t codes_per_slice = 250;

http::Reply json_answer(const boost::json::value& value) { return http::json(boost::json::serialize(value)); }

}  // namespace

awaitable<http::Reply> create_code(AppState state, http::Exchange& exchange) {
    auto request = co_await read_create_code_request(exchange);
    if (auto* rejection = std::get_if<http::Reply>(&request)) co_return std::move(*rejection);

    auto& create = std::get<CreateCodeRequest>(request);
    // A signed-in technician creates the code in their own name, whatever the body says.
    if (exchange.user()) create.technician_name = *exchange.user();
    const auto code = co_await state.support_codes->create_code(std::move(create));
    // Only while every code of the range is in use.
    if (!code) co_return http::text(http::Status::service_unavailable, "No support codes available");
    log_action(exchange, fmt::format("Created support code: {}", code->code));
    co_return json_answer(support_codes::to_json(*code));
}

awaitable<http::Reply> list_codes(AppState state, http::Exchange&) {
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    PageReader<std::uint32_t> read_page = [codes = state.support_codes](std::uint32_t from, JsonArrayText& out)
        -> awaitable<std::optional<std::uint32_t>> {
        auto page = co_await codes->list_active_codes(from, codes_per_slice);
        for (const auto& code : page.codes) out.next_item() += boost::json::serialize(support_codes::to_json(code));
        co_return page.next;
    };
    co_return co_await json_list<std::uint32_t>(0, std::move(read_page));
}

awaitable<http::Reply> validate_code(AppState state, http::Exchange& exchange) {
    std::string code(exchange.param("code"));
    const auto validation = co_await state.support_codes->validate_code(std::move(code));
    co_return json_answer(support_codes::to_json(validation));
}

awaitable<http::Reply> cancel_code(AppState state, http::Exchange& exchange) {
    std::string code(exchange.param("code"));
    const bool cancelled = co_await state.support_codes->cancel_code(code);
    if (cancelled) {
        // Who cancelled which code is logged when the server knows who is asking.
        if (exchange.user())
            log_action(exchange, fmt::format("Cancelled support code: {}", code));
        co_return http::text(http::Status::ok, "Code cancelled");
    }
    co_return http::text(http::Status::bad_request, "Cannot cancel code");
}

}  // namespace ostrivo::api
