#pragma once
// Follows a server session's TLS 1.3 application traffic secrets, and how many records
// each has protected, through OpenSSL's key-log and message callbacks, so that once the
// handshake and the upgrade request are done the records can go on without OpenSSL's
// connection object (tls/record_layer.hpp). The secrets live only in this process's
// memory, are never written anywhere, and are wiped when the session ends or hands over.

#include "tls/record_layer.hpp"

#include <openssl/ssl.h>

#include <optional>

namespace ostrivo::tls {

// Sessions of `context` made from now on are followed.
void follow_traffic_secrets(SSL_CTX* context);

// The session's current secrets and record counts, when it can hand over now: a TLS 1.3
// server session of one of the AEAD suites, its handshake done, no key update so far,
// nothing half read, opened and not given out, or still unsent inside OpenSSL, no
// closure begun.
std::optional<Handover> handover(SSL* session);

}  // namespace ostrivo::tls
