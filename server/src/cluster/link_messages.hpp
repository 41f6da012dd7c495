#pragma once
// What a node and the node that holds a session tell each other over the link that
// carries all the first node's viewers of that session: one connection to the owner's
// viewer endpoint, however many viewers share it. The owner's binary messages are the
// session's frames, each sent once for every viewer on the link; the forwarding node's
// binary messages are its viewers' messages, each whole, which the owner judges as it
// judges its own viewers'. Viewers coming and going are text messages, each viewer
// named by a number the forwarding node gives it for the life of the link:
//
//   {"join":3,"technician":"ana"}  a viewer arrives, with its verified identity if any
//   {"leave":3}                    it has gone
//   {"refused":3}                  from the owner: no such session for that viewer
//
// The link is asked for in its own request target, which the peer token binds, so
// that only a request that passed the peer gate can speak for other viewers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::cluster {

// The owner's viewer endpoint for the session, as a link asks for it.
std::string link_target(const std::string& session_id);
// The query parameter that tells a link from a single forwarded viewer.
inline constexpr std::string_view link_parameter = "link";

struct LinkMessage {
    enum class Kind { join, leave, refused };
    Kind kind;
    std::uint32_t viewer = 0;
    std::optional<std::string> technician;  // join only

    bool operator==(const LinkMessage&) const = default;
};

std::string to_text(const LinkMessage& message);
// Nothing for a text that is no such message.
std::optional<LinkMessage> parse_link_message(std::string_view text);

}  // namespace ostrivo::cluster
