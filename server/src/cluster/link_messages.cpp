#include "cluster/link_messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>

namespace ostrivo::cluster {
namespace {

namespace json = boost::json;

struct Named {
    LinkMessage::Kind kind;
    std::string_view key;
};
constexpr std::array<Named, 3> kinds{{{LinkMessage::Kind::join, "join"},
                                      {LinkMessage::Kind::leave, "leave"},
                                      {LinkMessage::Kind::refused, "refused"}}};

}  // namespace

std::string link_target(const std::string& session_id) {
    return "/ws/viewer?session_id=" + session_id + "&" + std::string(link_parameter) + "=1";
}

std::string to_text(const LinkMessage& message) {
    json::object body;
    for (const auto& named : kinds)
        if (named.kind == message.kind) body[named.key] = message.viewer;
    if (message.technician) body["technician"] = *message.technician;
    return json::serialize(body);
}

std::optional<LinkMessage> parse_link_message(std::string_view text) {
    json::error_code ec;
    const auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& body = value.as_object();
    std::optional<LinkMessage> message;
    for (const auto& named : kinds) {
        const auto* number = body.if_contains(named.key);
        if (number == nullptr) continue;
        // One kind per message, and a number that fits.
        if (message) return std::nullopt;
        const auto viewer = number->if_uint64() ? *number->if_uint64()
                            : number->if_int64() && *number->if_int64() >= 0
                                ? static_cast<std::uint64_t>(*number->if_int64())
                                : std::numeric_limits<std::uint64_t>::max();
        if (viewer > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        message = LinkMessage{.kind = named.kind, .viewer = static_cast<std::uint32_t>(viewer)};
    }
    if (!message) return std::nullopt;
    if (const auto* technician = body.if_contains("technician")) {
        if (message->kind != LinkMessage::Kind::join || !technician->is_string()) return std::nullopt;
        message->technician = std::string(technician->get_string());
    }
    return message;
}

}  // namespace ostrivo::cluster
