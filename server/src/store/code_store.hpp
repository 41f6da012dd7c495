#pragma once
// The database seam for support codes: in this process's memory (one server), or in a
// database that several servers share. Every operation may wait for the database, so
// all are coroutines; the memory store answers at once. A shared store that cannot be
// reached throws Unavailable. Records, texts and rules are the registry's own
// (support_codes/): only where the codes are kept differs.

#include "support_codes/support_code.hpp"
#include "support_codes/support_code_manager.hpp"
#include "util/notice.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrivo::store {

using boost::asio::awaitable;
using support_codes::CodePage;
using support_codes::CodeStatus;
using support_codes::CodeValidation;
using support_codes::CreateCodeRequest;
using support_codes::SupportCode;

using support_codes::Admission;

class CodeStore {
public:
    virtual ~CodeStore() = default;

    // Absent only when every code of the range is in use.
    virtual awaitable<std::optional<SupportCode>> create_code(CreateCodeRequest request) = 0;
    virtual awaitable<CodePage> list_active_codes(std::uint32_t from, std::size_t limit) = 0;
    virtual awaitable<CodeValidation> validate_code(std::string code) = 0;
    // True when a pending or connected code was cancelled now; every agent using it, on
    // whichever server, is told.
    virtual awaitable<bool> cancel_code(std::string code) = 0;
    // Nothing for a code that does not exist (or no longer does).
    virtual awaitable<std::optional<CodeStatus>> status(std::string code) = 0;

    // An agent connects with the code, in one step: unless the code is cancelled or
    // expired by then, it becomes connected with the client's name and machine, and
    // counts the agent among those using it.
    virtual awaitable<Admission> admit_agent(std::string code, std::optional<std::string> client_name,
                                                  std::optional<std::string> client_machine) = 0;
    // Links the admitted agent's session to the code, and keeps `on_cancel` for the
    // moment the code is cancelled, on this server or another. A code cancelled since the
    // admission gives it at once. Either way it is given once.
    virtual awaitable<void> link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) = 0;
    // The admitted agent has gone: the code becomes completed unless it was cancelled.
    // False only for a cancelled code.
    virtual awaitable<bool> release_code(std::string code) = 0;

    // How many codes are in each state, indexed by CodeStatus, for /metrics. Never
    // waits: a shared store answers with its count as of the last refresh_counts().
    virtual std::array<std::size_t, 4> count_by_status() = 0;
    // Brings count_by_status() up to date; a shared store that cannot reach its database
    // keeps its last count.
    virtual awaitable<void> refresh_counts() { co_return; }
};

}  // namespace ostrivo::store
