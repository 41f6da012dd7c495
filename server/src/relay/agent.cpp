#include "relay/agent.hpp"

#include "log.hpp"
#include "metrics/relay_counters.hpp"
#include "proto/message.hpp"
#include "relay/upgrade.hpp"
#include "store/store_error.hpp"
#include "util/notice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace ostrivo::relay {
namespace {

namespace target = log::target;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the connection shares with its input forwarder and the notices it gets. The
// socket closes once the last of them has let go. Everything that uses the link runs
// on the connection's worker; everything it sends goes through the socket's outbox.
struct AgentLink {
    AgentLink(std::shared_ptr<WebSocket> socket, session::InputReceiver input, std::optional<std::string> code)
        : socket(std::move(socket)), input(std::move(input)), support_code(std::move(code)) {}

    asio::io_context::executor_type executor() const { return socket->get_executor(); }

    // Ends the connection from this side: input goes to the agent no more, and the
    // Close frame follows whatever was queued before it. Only the first call counts.
    void close(CloseStatus status) {
        stop_input();
        relay::close(*socket, std::move(status));
    }

    // Input goes to the agent no more.
    void stop_input() {
        input_stopped = true;
        stop_forwarder.emit(asio::cancellation_type::terminal);
    }

    std::shared_ptr<WebSocket> socket;
    session::InputReceiver input;  // only the input forwarder takes from it
    std::optional<std::string> support_code;
    asio::cancellation_signal stop_forwarder;
    bool input_stopped = false;
};

// The cancellation notice and a Close frame without a status; the connection ends once
// the agent answers, or at the close deadline.
void send_notice_and_close(AgentLink& link) {
    if (link.socket->next_layer().closing()) return;
    // The notice is static: there is nothing to hold while it is written.
    async_send(*link.socket, OutMessage{{}, asio::buffer(cancellation_notice())},
               [](boost::system::error_code ec, std::size_t n) {
                   if (!ec) metrics::message_sent(metrics::Endpoint::agent, n);
               });
    link.close({});
}

// Writes whatever the input channel carries to the agent, unchanged, one message at a
// time: the channel's back-pressure reaches the viewers.
asio::awaitable<void> input_forwarder(std::shared_ptr<AgentLink> link) {
    for (;;) {
        auto buffer = co_await link->input.recv();
        if (!buffer || link->input_stopped) co_return;
        auto [ec, n] = co_await async_send(*link->socket, OutMessage::owned(std::move(*buffer)), use_tuple);
        if (ec) {
            link->input = {};  // closes the channel for the viewers
            co_return;
        }
        metrics::message_sent(metrics::Endpoint::agent, n);
    }
}

// The input forwarder starts with the first input (a viewer joining sends some). Until
// then the channel holds only a notice that knows the link weakly, so an agent that
// nobody views keeps nothing pending for its input.
void start_input_forwarder(std::shared_ptr<AgentLink> link) {
    if (link->input_stopped) return;
    asio::co_spawn(link->executor(), input_forwarder(link),
                   asio::bind_cancellation_slot(link->stop_forwarder.slot(), asio::detached));
}

void forward_input_when_ready(const std::shared_ptr<AgentLink>& link) {
    link->input.notify_when_ready(
        session::ReadyNotice::to<AgentLink, &start_input_forwarder>(link, link->executor()));
}

// The registry's notice that the agent's support code was cancelled.
void support_code_cancelled(std::shared_ptr<AgentLink> link) {
    if (link->socket->next_layer().closing()) return;
    log::info(target::relay, "Support code {} was cancelled, disconnecting agent", *link->support_code);
    send_notice_and_close(*link);
}

// The registry's notice that the agent holds its session through another server now:
// this connection ends, without a Disconnect, which would tell the agent to stop.
void session_held_elsewhere(std::shared_ptr<AgentLink> link) {
    if (link->socket->next_layer().closing()) return;
    link->close({static_cast<std::uint16_t>(websocket::close_code::normal), "Connected elsewhere"});
}

void relay_frame(const session::FrameSender& frames, session::FrameBytes message) {
    frames.send(std::make_shared<const session::FrameBytes>(std::move(message)));
}

// Acts on one binary message from the agent.
void handle_agent_message(session::SessionManager& sessions, const util::Uuid& session_id,
                          const session::FrameSender& frames, session::FrameBytes message) {
    metrics::message_received(metrics::Endpoint::agent, message.size());

    const auto inspected = proto::inspect(message);
    if (!inspected) {
        metrics::decode_error(metrics::Endpoint::agent);
        log::warn(target::relay, "Failed to decode agent message: {}", inspected.error().text());
        return;
    }
    switch (inspected->kind) {
        case proto::PayloadKind::video_frame:
            relay_frame(frames, std::move(message));
            break;
        case proto::PayloadKind::heartbeat:
        case proto::PayloadKind::heartbeat_ack:
            sessions.update_heartbeat(session_id);
            break;
        case proto::PayloadKind::agent_status: {
            const auto& status = inspected->agent_status;
            sessions.update_agent_status(session_id, std::string(status.os_version), status.is_elevated,
                                         status.uptime_secs, status.display_count, status.is_streaming);
            log::info(target::relay, "Agent status update: {} - streaming={}, uptime={}s", status.hostname,
                      status.is_streaming, status.uptime_secs);
            break;
        }
        case proto::PayloadKind::chat_message:
            log::info(target::relay, "Chat from client: {}", inspected->chat_content);
            relay_frame(frames, std::move(message));
            break;
        default:
            break;
    }
}

// A registered agent's connection: relays what the agent sends until the connection
// ends, then ends the session. Driven by the completions of its reads rather than by a
// coroutine, so that an idle agent keeps only this object and its pending read.
class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
public:
    AgentConnection(std::shared_ptr<AgentLink> link, Shutdown::Enrolment enrolment, session::SessionManager sessions,
                    std::shared_ptr<store::CodeStore> support_codes, std::string agent_id,
                    std::optional<std::string> support_code, util::Uuid session_id, session::FrameSender frames)
        : link_(std::move(link)),
          enrolment_(std::move(enrolment)),
          sessions_(std::move(sessions)),
          support_codes_(std::move(support_codes)),
          agent_id_(std::move(agent_id)),
          support_code_(std::move(support_code)),
          session_id_(session_id),
          frames_(std::move(frames)) {}

    void read_next() {
        read_message(*link_->socket, message_, [self = shared_from_this()](Received received) {
            bool more = false;
            try {
                more = self->relay(received);
            } catch (const std::exception&) {
                // Only running out of memory gets here: this connection ends, the worker goes on.
            }
            if (more) self->read_next();
            else self->end();
        });
    }

private:
    // Acts on what a read brought; false once the connection is over.
    bool relay(const Received& received) {
        if (link_->socket->next_layer().cut()) return false;  // cut: the agent never finished the closing handshake
        switch (received.kind) {
            case Received::Kind::closed:
                log::info(target::relay, "Agent disconnected: {}", agent_id_);
                return false;
            case Received::Kind::failed:
                log::error(target::relay, "WebSocket error from agent {}: {}", agent_id_, received.error.message());
                return false;
            case Received::Kind::timed_out:
                log::warn(target::relay, "Agent {} timed out: nothing received within {}s", agent_id_,
                          idle_timeout(*link_->socket).count());
                return false;
            case Received::Kind::ended:
                return false;
            case Received::Kind::binary:
                handle_agent_message(sessions_, session_id_, frames_, std::move(message_));
                return true;
            case Received::Kind::other:
                return true;
        }
        return false;
    }

    void end() {
        link_->stop_input();
        // Whatever is still being written to the agent fails now, so nothing waits on it.
        link_->socket->next_layer().end_now();
        sessions_.mark_agent_disconnected(session_id_);
        if (!support_code_) {
            log::info(target::relay, "Session {} ended", session_id_);
            return;
        }
        // The connection counts as open for shutdown until its code is released.
        asio::co_spawn(link_->executor(),
                       release_code(support_codes_, *support_code_, session_id_, std::move(enrolment_)),
                       asio::detached);
    }

    static asio::awaitable<void> release_code(std::shared_ptr<store::CodeStore> codes, std::string code,
                                              util::Uuid session_id, Shutdown::Enrolment) {
        try {
            if (co_await codes->release_code(code)) log::info(target::relay, "Support code {} marked as completed", code);
        } catch (const store::Unavailable& problem) {
            // The code stays connected in the database until this server's next start.
            log::warn(target::relay, "Support code {} not released, database unavailable: {}", code, problem.what());
        }
        log::info(target::relay, "Session {} ended", session_id);
    }

    std::shared_ptr<AgentLink> link_;
    Shutdown::Enrolment enrolment_;  // the connection counts as open for shutdown until this goes
    metrics::OpenConnection counted_{metrics::Endpoint::agent};
    session::SessionManager sessions_;
    std::shared_ptr<store::CodeStore> support_codes_;
    std::string agent_id_;
    std::optional<std::string> support_code_;
    util::Uuid session_id_;
    session::FrameSender frames_;
    session::FrameBytes message_;
};

// An agent turned away: `close` sends what it gets (a Close frame last); the connection
// stays enrolled for shutdown, and reads, until the agent answers or the close deadline
// passes.
template <class Close>
asio::awaitable<void> turn_away(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment, Close close) {
    const metrics::OpenConnection counted(metrics::Endpoint::agent);
    AgentLink link(socket, {}, std::nullopt);
    close(link);
    Bytes ignored;
    for (;;) {
        const auto received = co_await read_message(*socket, ignored);
        if (socket->next_layer().cut()) break;
        if (received.kind != Received::Kind::binary && received.kind != Received::Kind::other) break;
    }
    socket->next_layer().end_now();
}

}  // namespace

const Bytes& cancellation_notice() {
    static const Bytes notice =
        proto::encode(proto::Message{proto::Disconnect{"Support session was cancelled by technician"}});
    return notice;
}

http::InputHandler<AgentParams> agent_ws_handler(AppState state, Workers& workers, Lifecycle lifecycle) {
    return [state, &workers, lifecycle](http::Exchange&, AgentParams& params) -> asio::awaitable<http::Reply> {
        auto agent_name = params.display_name();
        auto worker = workers.for_key(params.agent_id);
        co_return http::upgrade(accept_then(
            std::move(worker), lifecycle,
            [state, agent_id = std::move(params.agent_id), agent_name = std::move(agent_name),
             code = std::move(params.support_code)](std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment) {
                start_agent_connection(std::move(socket), std::move(enrolment), state.sessions, state.support_codes,
                                       agent_id, agent_name, code);
            }));
    };
}

namespace {

// Registers the agent and starts relaying what it sends; its support code, if any,
// admitted it. The link and the session's id.
std::pair<std::shared_ptr<AgentLink>, util::Uuid> connect_agent(
    std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment, session::SessionManager sessions,
    std::shared_ptr<store::CodeStore> support_codes, std::string agent_id, std::string agent_name,
    std::optional<std::string> support_code, std::optional<util::Uuid> kept = std::nullopt) {
    // The link exists before the registration, so that the session can end it from the start.
    auto link = std::make_shared<AgentLink>(std::move(socket), session::InputReceiver(), support_code);
    auto registration = sessions.register_agent(agent_id, agent_name, !support_code.has_value(), kept,
                                                util::Notice::to<AgentLink, &session_held_elsewhere>(link, link->executor()));
    log::info(target::relay, "Session created: {} (agent in idle mode)", registration.session_id);
    link->input = std::move(registration.input_rx);
    forward_input_when_ready(link);
    // The agent reconnects after a 1001, so it gets no Disconnect message. The shutdown
    // action holds the link alone.
    enrolment.on_shutdown([link] { link->close(going_away()); });

    std::make_shared<AgentConnection>(link, std::move(enrolment), std::move(sessions), std::move(support_codes),
                                      std::move(agent_id), std::move(support_code), registration.session_id,
                                      std::move(registration.frame_tx))
        ->read_next();
    return {std::move(link), registration.session_id};
}

// An agent with a support code: the code admits it in one step, so that a cancel either
// refuses it or reaches it; then the session is linked to the code.
asio::awaitable<void> admit_with_code(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                                      session::SessionManager sessions, std::shared_ptr<store::CodeStore> codes,
                                      std::string agent_id, std::string agent_name, std::string code) {
    std::optional<store::Admission> admission;
    try {
        admission = co_await codes->admit_agent(code, agent_name, agent_id);
    } catch (const store::Unavailable& problem) {
        log::warn(target::relay, "Database unavailable, closing agent {}: {}", agent_id, problem.what());
    }
    if (!admission) {
        co_await turn_away(std::move(socket), std::move(enrolment), [](AgentLink& link) {
            link.close({static_cast<std::uint16_t>(websocket::close_code::internal_error), "Database unavailable"});
        });
        co_return;
    }
    if (admission == store::Admission::refused) {
        log::warn(target::relay, "Agent tried to connect with cancelled code: {}", code);
        co_await turn_away(std::move(socket), std::move(enrolment), send_notice_and_close);
        co_return;
    }

    auto [link, session_id] = connect_agent(std::move(socket), std::move(enrolment), std::move(sessions), codes,
                                            std::move(agent_id), std::move(agent_name), code);
    log::info(target::relay, "Linking support code {} to session {}", code, session_id);
    try {
        // A cancel that landed since the admission, or lands later, reaches the
        // connection as this notice.
        auto on_cancel = util::Notice::to<AgentLink, &support_code_cancelled>(link, link->executor());
        co_await codes->link_session(code, session_id, std::move(on_cancel));
    } catch (const store::Unavailable& problem) {
        log::warn(target::relay, "Support code {} not linked to session {}, database unavailable: {}", code,
                  session_id, problem.what());
    }
}

// A persistent agent whose session may be kept elsewhere takes that session's id.
asio::awaitable<void> attach_persistent(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                                        session::SessionManager sessions, std::shared_ptr<store::CodeStore> codes,
                                        std::string agent_id, std::string agent_name) {
    const auto kept = co_await sessions.kept_session(agent_id, agent_name);
    connect_agent(std::move(socket), std::move(enrolment), std::move(sessions), std::move(codes), std::move(agent_id),
                  std::move(agent_name), std::nullopt, kept);
}

}  // namespace

void start_agent_connection(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                            session::SessionManager sessions, std::shared_ptr<store::CodeStore> support_codes,
                            std::string agent_id, std::string agent_name, std::optional<std::string> support_code) {
    log::info(target::relay, "Agent connected: {} ({})", agent_name, agent_id);
    const auto executor = socket->get_executor();
    if (!support_code && sessions.keeps_sessions_elsewhere()) {
        asio::co_spawn(executor,
                       attach_persistent(std::move(socket), std::move(enrolment), std::move(sessions),
                                         std::move(support_codes), std::move(agent_id), std::move(agent_name)),
                       asio::detached);
        return;
    }
    if (!support_code) {
        connect_agent(std::move(socket), std::move(enrolment), std::move(sessions), std::move(support_codes),
                      std::move(agent_id), std::move(agent_name), std::nullopt);
        return;
    }
    asio::co_spawn(executor,
                   admit_with_code(std::move(socket), std::move(enrolment), std::move(sessions),
                                   std::move(support_codes), std::move(agent_id), std::move(agent_name),
                                   std::move(*support_code)),
                   asio::detached);
}

}  // namespace ostrivo::relay
