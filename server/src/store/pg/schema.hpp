#pragma once
// The tables every server sharing the database uses, created or brought up to date at
// start-up.

namespace ostrivo::store::pg {

class Connection;

// The schema version this build writes.
int schema_version();

// Creates or upgrades the schema in one transaction, under a lock that servers starting
// together on an empty database take in turn. Throws StoreError for a database whose
// schema is newer than this build's.
void migrate(Connection& connection);

}  // namespace ostrivo::store::pg
