#pragma once
// Password hashing with Argon2id. Hashing and verifying take tens of milliseconds and
// tens of MiB on purpose: callers run them on the blocking pool, never on an I/O thread.

#include <string>
#include <string_view>

namespace ostrivo::auth {

// The encoded hash ("$argon2id$..."), with its own random salt and parameters.
std::string hash_password(std::string_view password);

// True when `password` matches `hash`; false for a malformed hash as well.
bool verify_password(const std::string& hash, std::string_view password);

// A fresh random credentials stamp, as hexadecimal text.
std::string new_stamp();

}  // namespace ostrivo::auth
