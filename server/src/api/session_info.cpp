/*
 * Turns a registry session into the JSON text that the API sends. A conversion first copies the
 * session's fields and formats its id and times; a writer then appends them to the caller's string
 * as one object, member by member. The chain of calls in append_json fixes the order of the keys
 * and has to end with close().
 */
#include "api/session_info.hpp"

#include "util/time.hpp"

#include <boost/json/serializer.hpp>

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace ostrivo::api {
namespace {

// Writes one JSON object member by member. Keys are plain identifiers and go
// out as they are; string values are quoted and escaped by the JSON library.
class ObjectWriter {
public:
    // Writes the opening brace, but no destructor writes the closing one: without close() the
    // object stays unfinished. `out` is held by reference and must outlive the writer.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    void close() { out_ += '}'; }

    ObjectWriter& string(std::string_view name, std::string_view value) {
        key(name);
        boost::json::serializer writer;
        writer.reset(boost::json::string_view(value.data(), value.size()));
        // The serializer hands out at most 256 bytes per read, so long values take several rounds:
        // 600 plain characters plus two quotes are 602 bytes, at least three reads.
        char piece[256];
        while (!writer.done()) {
            const auto written = writer.read(piece);
            out_.append(written.data(), written.size());
        }
        return *this;
    }
    ObjectWriter& optional_string(std::string_view name, const std::optional<std::string>& value) {
        // An absent value still gets its key, with null, so the set of keys does not vary between
        // objects.
        if (value) return string(name, *value);
        key(name);
        out_ += "null";
        return *this;
    }
    ObjectWriter& boolean(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
        return *this;
    }
    template <class Integer>
    ObjectWriter& number(std::string_view name, Integer value) {
        key(name);
        fmt::format_to(std::back_inserter(out_), "{}", value);
        return *this;
    }

private:
    // The comma goes in front of each key but the first, so no member needs to know whether
    // another follows.
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace

SessionInfo SessionInfo::from(const session::Session& session) {
    // Designated initializers must follow the order in which the struct declares its fields, so
    // reordering them there means reordering them here.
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

// A field added to SessionInfo must also be added to this chain, or it stays out of the JSON.
void append_json(std::string& out, const SessionInfo& info) {
    ObjectWriter(out)
        .string("id", info.id)
        .string("agent_id", info.agent_id)
        .string("agent_name", info.agent_name)
        .string("started_at", info.started_at)
        .number("viewer_count", info.viewer_count)
        .boolean("is_streaming", info.is_streaming)
        .boolean("is_online", info.is_online)
        .boolean("is_persistent", info.is_persistent)
        .string("last_heartbeat", info.last_heartbeat)
        .optional_string("os_version", info.os_version)
        .boolean("is_elevated", info.is_elevated)
        .number("uptime_secs", info.uptime_secs)
        .number("display_count", info.display_count)
        .close();
}

}  // namespace ostrivo::api
