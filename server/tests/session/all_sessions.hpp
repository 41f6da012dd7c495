#pragma once
// Every session of a registry, read page by page from the lowest id as the session list
// reads them; small pages so that a list of a few sessions takes several.

#include "session/session_manager.hpp"

#include <iterator>
#include <optional>
#include <vector>

namespace ostrivo::session {

inline std::vector<Session> all_sessions(const SessionManager& manager, std::size_t page_size = 2) {
    std::vector<Session> sessions;
    std::optional<util::Uuid> from = util::Uuid();
    while (from) {
        auto page = manager.list_sessions(*from, page_size);
        sessions.insert(sessions.end(), std::make_move_iterator(page.sessions.begin()),
                        std::make_move_iterator(page.sessions.end()));
        from = page.next;
    }
    return sessions;
}

}  // namespace ostrivo::session
