#include "cluster/sessions_elsewhere.hpp"

#include "api/session_info.hpp"
#include "cluster/peer_client.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <vector>

namespace ostrivo::cluster {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The other nodes' lists while they are asked for them. Everything here runs on the
// asking request's worker, one step at a time.
struct Gathering {
    explicit Gathering(const asio::any_io_executor& executor) : all_answered(executor) {}

    std::vector<std::string> names;                 // the nodes asked, by name
    std::vector<std::optional<std::string>> lists;  // their lists, in the same order
    std::vector<bool> answered;                     // with a list or a failure, in time
    std::size_t waiting = 0;                        // for this many answers
    bool over = false;                              // answers from now on come too late
    asio::steady_timer all_answered;                // cancelled by the last answer
};

asio::awaitable<void> ask_for_list(std::shared_ptr<Node> node, Peer peer, std::shared_ptr<Gathering> gathering,
                                   std::size_t slot) {
    const std::string target = "/api/sessions";
    const auto token = node->tokens().mint(PeerClaims{.node = node->name(), .request = peer_request("GET", target)});
    std::optional<std::string> list;
    std::string problem;
    try {
        auto answer = co_await node->peers().ask(peer, bhttp::verb::get, target, token);
        if (answer.status == 200) list = std::move(answer.body);
        else problem = fmt::format("it answered {}", answer.status);
    } catch (const PeerUnreachable& failure) {
        problem = failure.what();
    }
    if (gathering->over) co_return;
    if (!list) log::warn(log::target::server, "Sessions of {} left out of the list: {}", peer.name, problem);
    gathering->lists[slot] = std::move(list);
    gathering->answered[slot] = true;
    if (--gathering->waiting == 0) gathering->all_answered.cancel();
}

}  // namespace

asio::awaitable<std::map<util::Uuid, std::string>> sessions_elsewhere(std::shared_ptr<Node> node) {
    // Every argument of a call in a co_await expression is a named object: GCC 12
    // destroys temporaries there twice.
    const auto nodes = co_await node->live_nodes();
    const auto executor = co_await asio::this_coro::executor;
    auto gathering = std::make_shared<Gathering>(executor);
    // One slow or frozen node holds the list up by one answer's wait, however many there are.
    gathering->all_answered.expires_after(peer_answer_timeout);
    for (const auto& other : nodes) {
        if (other.name == node->name()) continue;
        gathering->names.push_back(other.name);
        gathering->lists.emplace_back();
        gathering->answered.push_back(false);
        ++gathering->waiting;
        asio::co_spawn(executor, ask_for_list(node, Peer{other.name, other.url}, gathering, gathering->lists.size() - 1),
                       asio::detached);
    }
    if (gathering->waiting > 0) {
        boost::system::error_code ended;
        co_await gathering->all_answered.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    gathering->over = true;

    std::map<util::Uuid, std::string> sessions;
    for (std::size_t slot = 0; slot < gathering->lists.size(); ++slot) {
        const auto& text = gathering->lists[slot];
        if (!gathering->answered[slot])
            log::warn(log::target::server, "Sessions of {} left out of the list: no answer within {}s",
                      gathering->names[slot], peer_answer_timeout.count());
        if (!text) continue;
        boost::json::error_code ec;
        const auto list = boost::json::parse(*text, ec);
        if (ec || !list.is_array()) {
            log::warn(log::target::server, "Sessions of {} left out of the list: its answer is no list",
                      gathering->names[slot]);
            continue;
        }
        for (const auto& item : list.as_array()) {
            const auto* record = item.if_object();
            const auto* id = record ? record->if_contains("id") : nullptr;
            const auto parsed = id && id->is_string() ? util::Uuid::parse(id->get_string()) : std::nullopt;
            if (!parsed) continue;
            // A node that last held a persistent session lists it offline, the one its
            // agent went to online: that one wins.
            const auto* online = record->if_contains("is_online");
            const auto [at, added] = sessions.emplace(*parsed, boost::json::serialize(item));
            if (!added && online && *online == true) at->second = boost::json::serialize(item);
        }
    }
    co_return sessions;
}

bool SessionsOfOtherNodes::asked_by_peer(const http::Exchange& exchange) const {
    const auto token = exchange.header()[std::string(peer_header)];
    return !token.empty() && node_->tokens().verify(std::string_view(token.data(), token.size())).has_value();
}

asio::awaitable<api::PageWriter<util::Uuid>> SessionsOfOtherNodes::merged_pages(session::SessionManager sessions) {
    const auto node = node_;
    auto others = std::make_shared<std::map<util::Uuid, std::string>>(co_await sessions_elsewhere(node));
    // The offline persistent sessions of nodes that are gone, unless a live node holds
    // them after all: then that node's record is the one listed.
    const auto unheld = co_await node->unheld_sessions();
    for (const auto& session : unheld) {
        if (others->contains(session.id) || sessions.get_session(session.id)) continue;
        api::append_json((*others)[session.id], api::SessionInfo::from(session));
    }
    std::shared_ptr<const std::map<util::Uuid, std::string>> elsewhere = std::move(others);
    co_return [sessions = std::move(sessions), elsewhere](const util::Uuid& from, api::JsonArrayText& out) {
        auto page = sessions.list_sessions(from, api::sessions_per_slice);
        auto other = elsewhere->lower_bound(from);
        const auto others_end = page.next ? elsewhere->lower_bound(*page.next) : elsewhere->end();
        for (const auto& session : page.sessions) {
            for (; other != others_end && other->first < session.id; ++other) out.next_item() += other->second;
            // An offline record here and an online one elsewhere: the agent came back there.
            if (other != others_end && other->first == session.id) {
                if (!session.is_online) out.next_item() += other->second;
                ++other;
                if (!session.is_online) continue;
            }
            api::append_json(out.next_item(), api::SessionInfo::from(session));
        }
        for (; other != others_end; ++other) out.next_item() += other->second;
        return page.next;
    };
}

asio::awaitable<std::optional<http::Reply>> SessionsOfOtherNodes::ask_owner(const http::Exchange& exchange,
                                                                            util::Uuid id) {
    const auto owner = co_await node_->owner_elsewhere(id);
    if (!owner) co_return std::nullopt;
    // The owner logs the action in the name of whoever asked here.
    const auto target = "/api/sessions/" + id.to_string();
    const auto method = bhttp::to_string(exchange.method());
    const auto token = node_->tokens().mint(
        PeerClaims{.node = node_->name(),
                   .request = peer_request(std::string_view(method.data(), method.size()), target),
                   .technician = exchange.user()});
    PeerAnswer answer;
    try {
        answer = co_await node_->peers().ask(*owner, exchange.method(), target, token);
    } catch (const PeerUnreachable& problem) {
        log::warn(log::target::server, "Session {} on {} out of reach: {}", id, owner->name, problem.what());
        co_return http::text(http::Status::bad_gateway, "Cluster node unreachable");
    }
    auto reply = http::text(static_cast<http::Status>(answer.status), std::move(answer.body));
    if (!answer.content_type.empty())
        reply.message.set(bhttp::field::content_type, answer.content_type);
    co_return reply;
}

asio::awaitable<std::optional<session::Session>> SessionsOfOtherNodes::unheld_session(util::Uuid id) {
    const auto unheld = co_await node_->unheld_sessions(id);
    if (unheld.empty()) co_return std::nullopt;
    co_return unheld.front();
}

}  // namespace ostrivo::cluster
