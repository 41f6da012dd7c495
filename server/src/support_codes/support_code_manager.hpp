#pragma once
// The support-code registry: the codes the server has issued, with their state.
//
// A pending code may expire after a time to live; a code that is finished
// (completed, cancelled or expired) is removed a retention time later, and its
// number can then be issued again. Both are kept in time order, so a sweep
// only touches what is due; every answer also checks the times itself, so a
// code is seen expired or gone exactly when its time has come, however late
// the sweep.
//
// Copies share the registry. Every operation takes the registry's lock for a
// map lookup and a few field writes only, and hands out copies.

#include "support_codes/support_code.hpp"
#include "util/notice.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::support_codes {

// Codes are numbers of six digits drawn from this range, both ends included.
struct CodeRange {
    std::uint32_t first = 100000;
    std::uint32_t last = 999998;
};

// Zero means never for both.
struct CodeLifetimes {
    std::chrono::seconds ttl{0};        // a pending code expires this long after its creation
    std::chrono::seconds retention{0};  // a finished code is removed this long after it finished
};

using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

// What came of an agent connecting with a code.
enum class Admission {
    connected,  // the code is now connected
    refused,    // cancelled or expired: the agent is turned away
    unknown,    // no such code: nothing changed
};

// Active codes from one slice of the code space, and where the next one starts.
struct CodePage {
    std::vector<SupportCode> codes;
    std::optional<std::uint32_t> next;  // absent after the last slice
};

class SupportCodeManager {
public:
    // `support_url` is the public URL handed out by every successful
    // validation. A narrower range than the default serves tests that use up
    // every code; it must lie within the default one. `clock` measures the
    // lifetimes; tests give their own.
    explicit SupportCodeManager(std::string support_url, CodeRange range = {}, CodeLifetimes lifetimes = {},
                                TimeSource clock = std::chrono::steady_clock::now);

    // A new pending code, drawn uniformly from the range. Absent only when
    // every code of the range is in the registry.
    std::optional<SupportCode> create_code(const CreateCodeRequest& request);

    // The pending and connected codes among the next `limit` codes of the
    // registry from the number `from` on, in ascending order. A long list is
    // read page by page, so the lock is never held for the whole of it.
    CodePage list_active_codes(std::uint32_t from, std::size_t limit) const;

    // How many codes are in each state, indexed by CodeStatus; expired codes are
    // in none of them.
    std::array<std::size_t, 4> count_by_status() const;

    CodeValidation validate_code(std::string_view code) const;

    // True when a pending or connected code was cancelled now. Every agent connection
    // attached to the code gets its cancellation notice.
    bool cancel_code(std::string_view code);

    // The code's status; nothing for a code that is not in the registry.
    std::optional<CodeStatus> status(std::string_view code) const;

    // An agent connects with the code, in one step: unless the code is cancelled or
    // expired, it becomes connected with the client's name and machine, and counts one
    // more agent using it (until release_code).
    Admission admit_agent(std::string_view code, std::optional<std::string> client_name,
                          std::optional<std::string> client_machine);

    // Links an admitted agent's session to the code and keeps `on_cancel` for the moment
    // the code is cancelled; a code cancelled since the admission gives it at once.
    void link_session(std::string_view code, util::Uuid session_id, util::Notice on_cancel);

    // The agent that connected with the code has gone: the code becomes
    // completed unless it was cancelled meanwhile. False only for a cancelled
    // code; a code not in the registry changes nothing and answers true, as
    // the connection ends the same way for it. A code is kept while any agent
    // that connected with it is still there.
    bool release_code(std::string_view code);

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

}  // namespace ostrivo::support_codes
