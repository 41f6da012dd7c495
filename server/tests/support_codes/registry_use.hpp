#pragma once
// A registry used as the server uses it: the active codes read slice by slice from the
// lowest number, as the code list reads them; an agent connecting with a code.

#include "support_codes/support_code_manager.hpp"

#include <iterator>
#include <optional>
#include <vector>

namespace ostrivo::support_codes {

inline std::vector<SupportCode> active_codes(const SupportCodeManager& manager, std::size_t slice = 4096) {
    std::vector<SupportCode> codes;
    std::optional<std::uint32_t> from = 0;
    while (from) {
        auto page = manager.list_active_codes(*from, slice);
        codes.insert(codes.end(), std::make_move_iterator(page.codes.begin()),
                     std::make_move_iterator(page.codes.end()));
        from = page.next;
    }
    return codes;
}

// An agent connecting as the relay connects it: admitted, then its session linked. False
// when it is turned away.
inline bool attach_agent(SupportCodeManager& manager, std::string_view code, std::optional<std::string> name,
                         std::optional<std::string> machine, util::Uuid session, util::Notice on_cancel) {
    if (manager.admit_agent(code, std::move(name), std::move(machine)) == Admission::refused) return false;
    manager.link_session(code, session, std::move(on_cancel));
    return true;
}

// True when an agent presenting the code is turned away: it is cancelled or expired.
inline bool is_refused(const SupportCodeManager& manager, std::string_view code) {
    const auto status = manager.status(code);
    return status == CodeStatus::cancelled || (status == CodeStatus::pending && !manager.validate_code(code).valid);
}

}  // namespace ostrivo::support_codes
