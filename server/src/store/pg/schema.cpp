#include "store/pg/schema.hpp"

#include "store/pg/connection.hpp"

#include <fmt/format.h>

#include <array>

namespace ostrivo::store::pg {
namespace {

// Held for the length of a migration; any number that other programs sharing the
// database are unlikely to pick.
constexpr std::int64_t migration_lock = 0x6f737472'69766f31;

// Each entry brings the schema from the version of its index to the next one. Times are
// whole nanoseconds since the Unix epoch, as the server's clock gives them: PostgreSQL's
// own timestamps stop at microseconds, and a code's times are shown to the nanosecond.
constexpr std::array migrations = {
    R"sql(
CREATE TABLE accounts (
    name text PRIMARY KEY,
    role text NOT NULL,
    password_hash text NOT NULL,
    stamp text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE revoked_tokens (
    token_digest text PRIMARY KEY,
    expires_at bigint NOT NULL
);
CREATE TABLE support_codes (
    number integer PRIMARY KEY,
    session_id uuid NOT NULL,
    created_by text NOT NULL,
    created_at bigint NOT NULL,
    status text NOT NULL CHECK (status IN ('pending', 'connected', 'completed', 'cancelled')),
    client_name text,
    client_machine text,
    connected_at bigint,
    agents integer NOT NULL DEFAULT 0,
    finished_at bigint,
    holder text
);
CREATE INDEX support_codes_holder ON support_codes (holder) WHERE agents > 0;
CREATE TABLE failed_attempts (
    scope text NOT NULL,
    key text NOT NULL,
    at bigint NOT NULL
);
CREATE INDEX failed_attempts_key ON failed_attempts (scope, key, at);
-- What a code is at a moment: active (pending within its time to live, or connected),
-- expired, finished (completed or cancelled) or gone (past its retention, its number
-- free again). A time to live or retention of zero means never.
CREATE FUNCTION code_phase(status text, created_at bigint, finished_at bigint, agents integer,
                           now bigint, ttl bigint, retention bigint) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE
        WHEN status = 'connected' THEN 'active'
        WHEN status = 'pending' THEN CASE
            WHEN ttl = 0 OR now < created_at + ttl THEN 'active'
            WHEN retention <> 0 AND now >= created_at + ttl + retention THEN 'gone'
            ELSE 'expired' END
        WHEN agents = 0 AND retention <> 0 AND finished_at IS NOT NULL AND now >= finished_at + retention
            THEN 'gone'
        ELSE 'finished' END
$$;
)sql",
    // The cluster's directory: the nodes with their leases, and which node's agent holds
    // each session. A session without a node is a persistent session whose agent is away.
    R"sql(
CREATE TABLE cluster_nodes (
    name text PRIMARY KEY,
    url text NOT NULL,
    incarnation uuid NOT NULL,
    started_at timestamptz NOT NULL,
    last_seen timestamptz NOT NULL,
    sessions integer NOT NULL DEFAULT 0,
    viewers integer NOT NULL DEFAULT 0
);
CREATE TABLE cluster_sessions (
    session_id uuid PRIMARY KEY,
    node text,
    agent_id text NOT NULL,
    agent_name text NOT NULL,
    persistent boolean NOT NULL,
    started_at bigint NOT NULL
);
CREATE INDEX cluster_sessions_node ON cluster_sessions (node);
CREATE INDEX cluster_sessions_agent ON cluster_sessions (agent_id);
)sql",
    // What an offline persistent session's record shows beyond its identity, written when
    // its agent leaves or its node leaves or dies, so that any node can list it.
    R"sql(
ALTER TABLE cluster_sessions
    ADD COLUMN last_heartbeat bigint,
    ADD COLUMN os_version text,
    ADD COLUMN is_elevated boolean NOT NULL DEFAULT false,
    ADD COLUMN uptime_secs bigint NOT NULL DEFAULT 0,
    ADD COLUMN display_count integer NOT NULL DEFAULT 1;
)sql",
};

}  // namespace

int schema_version() { return static_cast<int>(migrations.size()); }

void migrate(Connection& connection) {
    connection.transaction([&] {
        connection.exec("SELECT pg_advisory_xact_lock($1)", {migration_lock});
        connection.exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        const auto found = connection.exec("SELECT version FROM schema_version");
        const auto current = found.rows() == 0 ? 0 : found.integer(0, 0);
        if (current > schema_version())
            throw StoreError(fmt::format("its schema version {} is newer than this server's {}", current,
                                         schema_version()));
        for (auto step = current; step < schema_version(); ++step)
            connection.exec(migrations[static_cast<std::size_t>(step)]);
        if (current == schema_version()) return;
        connection.exec("DELETE FROM schema_version");
        connection.exec("INSERT INTO schema_version (version) VALUES ($1)", {schema_version()});
    });
}

}  // namespace ostrivo::store::pg
