// libFuzzer target for the wire decoder. For every input:
//  - decode() and inspect() agree: both succeed, or both fail with one text;
//  - inspect() reports the payload kind and the views decode() implies;
//  - a decoded message survives encode then decode unchanged, and its
//    encoding is stable.
// Memory errors and undefined behaviour are left to the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "proto/message.hpp"

namespace {

using namespace ostrivo::proto;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "proto_fuzz: %s\n", what);
        std::abort();
    }
}

void check_views(const Message& message, const Inspection& inspection) {
    check(inspection.kind == payload_kind(message), "inspect kind differs from decode");
    if (const auto* chat = std::get_if<ChatMessage>(&message.payload)) {
        check(inspection.chat_content == chat->content, "chat content view differs");
    }
    if (const auto* status = std::get_if<AgentStatus>(&message.payload)) {
        const AgentStatusView& view = inspection.agent_status;
        check(view.hostname == status->hostname && view.os_version == status->os_version &&
                  view.is_elevated == status->is_elevated && view.uptime_secs == status->uptime_secs &&
                  view.display_count == status->display_count && view.is_streaming == status->is_streaming,
              "agent status view differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto decoded = decode(bytes);
    const auto inspected = inspect(bytes);
    check(static_cast<bool>(decoded) == static_cast<bool>(inspected), "decode and inspect disagree on success");
    if (!decoded) {
        check(decoded.error().text() == inspected.error().text(), "decode and inspect fail differently");
        return 0;
    }
    check_views(*decoded, *inspected);

    const auto encoded = encode(*decoded);
    const auto again = decode(encoded);
    check(static_cast<bool>(again), "encoding of a decoded message does not decode");
    check(*again == *decoded, "encode then decode changed the message");
    check(encode(*again) == encoded, "encoding is not stable");
    return 0;
}
