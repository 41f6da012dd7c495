#include "support_codes/support_code.hpp"

#include <boost/json/object.hpp>

namespace ostrivo::support_codes {

std::string_view to_string(CodeStatus status) {
    switch (status) {
        case CodeStatus::pending: return "pending";
        case CodeStatus::connected: return "connected";
        case CodeStatus::completed: return "completed";
        case CodeStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast, since the
    // switch returns for each of the four.
    return "pending";
}

std::optional<std::uint32_t> code_number(std::string_view text) {
    if (text.size() != 6 || text[0] < '1' || text[0] > '9') return std::nullopt;
    std::uint32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number;
}

namespace {

boost::json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::string(*text);
}

}  // namespace

boost::json::value to_json(const SupportCode& code) {
    boost::json::object object;
    // Room for the eight keys below, so the object does not reallocate while it fills.
    object.reserve(8);
    object.emplace("code", code.code);
    object.emplace("session_id", code.session_id.to_string());
    object.emplace("created_by", code.created_by);
    object.emplace("created_at", util::format_rfc3339_z(code.created_at));
    object.emplace("status", to_string(code.status));
    object.emplace("client_name", optional_text(code.client_name));
    object.emplace("client_machine", optional_text(code.client_machine));
    // Both branches are wrapped in boost::json::value because the conditional operator needs one
    // common type for text and null.
    object.emplace("connected_at", code.connected_at
                                       ? boost::json::value(util::format_rfc3339_z(*code.connected_at))
                                       : boost::json::value(nullptr));
    return object;
}

boost::json::value to_json(const CodeValidation& validation) {
    boost::json::object object;
    object.reserve(4);
    object.emplace("valid", validation.valid);
    object.emplace("session_id", optional_text(validation.session_id));
    object.emplace("server_url", optional_text(validation.server_url));
    if (validation.error) object.emplace("error", *validation.error);
    return object;
}

}  // namespace ostrivo::support_codes
