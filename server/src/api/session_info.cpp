#include "api/session_info.hpp"

#include "util/time.hpp"

#include <boost/json/object.hpp>

namespace ostrivo::api {

SessionInfo SessionInfo::from(const session::Session& session) {
    return SessionInfo{
        .id = session.id.to_string(),
        .agent_id = session.agent_id,
        .agent_name = session.agent_name,
        .started_at = util::format_rfc3339_offset(session.started_at),
        .viewer_count = session.viewer_count,
        .is_streaming = session.is_streaming,
        .is_online = session.is_online,
        .is_persistent = session.is_persistent,
        .last_heartbeat = util::format_rfc3339_offset(session.last_heartbeat),
        .os_version = session.os_version,
        .is_elevated = session.is_elevated,
        .uptime_secs = session.uptime_secs,
        .display_count = session.display_count,
    };
}

boost::json::value to_json(const SessionInfo& info) {
    boost::json::object object;
    object.reserve(13);
    object.emplace("id", info.id);
    object.emplace("agent_id", info.agent_id);
    object.emplace("agent_name", info.agent_name);
    object.emplace("started_at", info.started_at);
    object.emplace("viewer_count", info.viewer_count);
    object.emplace("is_streaming", info.is_streaming);
    object.emplace("is_online", info.is_online);
    object.emplace("is_persistent", info.is_persistent);
    object.emplace("last_heartbeat", info.last_heartbeat);
    object.emplace("os_version", info.os_version ? boost::json::value(*info.os_version) : boost::json::value(nullptr));
    object.emplace("is_elevated", info.is_elevated);
    object.emplace("uptime_secs", info.uptime_secs);
    object.emplace("display_count", info.display_count);
    return object;
}

}  // namespace ostrivo::api
