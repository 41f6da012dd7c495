#pragma once
// How the session endpoints reach sessions that other servers hold. Several servers
// serving as one give it; a lone server has none, and lists, reads and disconnects its
// own sessions alone.

#include "api/sliced_list.hpp"
#include "http/exchange.hpp"
#include "session/session_manager.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace ostrivo::api {

// Sessions per slice of the session list: a few microseconds each, so a slice holds its
// worker for a millisecond or two even on a busy machine.
inline constexpr std::size_t sessions_per_slice = 250;

class SessionsElsewhere {
public:
    virtual ~SessionsElsewhere() = default;

    // Whether another server made the request: it is answered from this server's own
    // sessions alone, so that no request goes round in circles.
    virtual bool asked_by_peer(const http::Exchange& exchange) const = 0;

    // The pages of GET /api/sessions: this server's sessions in `sessions` with every
    // other server's merged in, in id order, one record per session.
    virtual boost::asio::awaitable<PageWriter<util::Uuid>> merged_pages(session::SessionManager sessions) = 0;

    // The answer of the server that holds session `id` to this request, made in the
    // caller's name; nothing when no other server holds it.
    virtual boost::asio::awaitable<std::optional<http::Reply>> ask_owner(const http::Exchange& exchange,
                                                                         util::Uuid id) = 0;

    // The offline persistent session `id` that no server's agent holds, as last
    // recorded; nothing when there is none.
    virtual boost::asio::awaitable<std::optional<session::Session>> unheld_session(util::Uuid id) = 0;
};

}  // namespace ostrivo::api
