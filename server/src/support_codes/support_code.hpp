#pragma once
// The records of the support-code registry and their JSON form.

#include "util/time.hpp"
#include "util/uuid.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::support_codes {

enum class CodeStatus { pending, connected, completed, cancelled };

// The JSON text of a status: its lower-case name.
std::string_view to_string(CodeStatus status);

// The number a code text names. Codes are compared byte for byte: only the canonical
// six-digit rendering of a number names a code.
std::optional<std::uint32_t> code_number(std::string_view text);

// One issued code.
struct SupportCode {
    std::string code;         // six digits, the registry key
    util::Uuid session_id;    // random at creation, the live session's id once linked
    std::string created_by;   // the technician's name, or "Unknown"
    util::UtcTime created_at;
    CodeStatus status = CodeStatus::pending;
    std::optional<std::string> client_name;
    std::optional<std::string> client_machine;
    std::optional<util::UtcTime> connected_at;  // the latest connection with the code

    bool operator==(const SupportCode&) const = default;
};

// The answer to a validation; `error` is set exactly when `valid` is false.
struct CodeValidation {
    bool valid = false;
    std::optional<std::string> session_id;
    std::optional<std::string> server_url;
    std::optional<std::string> error;

    bool operator==(const CodeValidation&) const = default;
};

// What a technician sends to create a code; `technician_id` is accepted and not used.
struct CreateCodeRequest {
    std::optional<std::string> technician_id;
    std::optional<std::string> technician_name;
};

// JSON objects with every key in declared order and absent values as null,
// date-times as RFC 3339 ending in "Z". The one exception: a CodeValidation
// without an error has no "error" key at all.
boost::json::value to_json(const SupportCode& code);
boost::json::value to_json(const CodeValidation& validation);

}  // namespace ostrivo::support_codes
