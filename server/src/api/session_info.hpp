#pragma once
// SessionInfo: the view of a session that the REST API shows.

#include "session/session_manager.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrivo::api {

// Made from one copy of a registry Session; the id and both date-times are
// turned into text here ("+00:00" offset, unlike the "Z" of support-code records).
struct SessionInfo {
    std::string id;  // hyphenated lower case
    std::string agent_id;
    std::string agent_name;
    std::string started_at;
    std::uint64_t viewer_count = 0;
    bool is_streaming = false;
    bool is_online = false;
    bool is_persistent = false;
    std::string last_heartbeat;
    std::optional<std::string> os_version;
    bool is_elevated = false;
    std::int64_t uptime_secs = 0;
    std::int32_t display_count = 0;

    static SessionInfo from(const session::Session& session);

    bool operator==(const SessionInfo&) const = default;
};

// Appends one compact JSON object with every key in declared order; an absent
// os_version is null. Written straight into `out`, without a document tree in
// between: a list of a thousand sessions then costs one growing buffer instead
// of some twenty thousand small values.
void append_json(std::string& out, const SessionInfo& info);

}  // namespace ostrivo::api
