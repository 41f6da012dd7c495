#include "http/server.hpp"

#include "http/blocking.hpp"
#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace ostrivo::http {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t file_piece = 64 * 1024;
// TLS handshakes under way at most; further accepted connections wait in the order they
// came. Accepting itself never waits, so that the listening socket's queue stays as
// short as it can in a storm of reconnecting agents (its overflow costs a client a SYN
// retransmit, a second or more); a connection's handshake timeout runs from the start
// of its handshake, not from its arrival. Waiting connections only wait while
// handshakes go on ending: peers that stall theirs hold the others up for a second at most.
constexpr std::size_t max_handshakes = 256;
constexpr auto handshakes_stalled = 1s;
// Connections taken from the listening socket in one go before the acceptor's thread
// gets to its other work (signals, say).
constexpr int accept_batch = 1024;

class HandshakeTurns;

// An accepted connection and its peer's address, which accepting yields at no cost.
struct Accepted {
    tcp::socket socket;
    asio::ip::address peer;
};

// One connection's turn to handshake, given back once its handshake is over.
class HandshakeTurn {
public:
    HandshakeTurn(std::shared_ptr<HandshakeTurns> turns, bool others_wait)
        : turns_(std::move(turns)), others_wait_(others_wait) {}
    HandshakeTurn(const HandshakeTurn&) = delete;
    HandshakeTurn& operator=(const HandshakeTurn&) = delete;
    ~HandshakeTurn() { give_back(); }
    inline void give_back();
    // Other connections were still waiting for a turn when this one got it.
    bool others_wait() const { return others_wait_; }

private:
    std::shared_ptr<HandshakeTurns> turns_;
    bool others_wait_;
};

// Accepted TLS connections waiting for their turn, oldest first, and the turns taken.
// Shared by the acceptor and every worker: the lock guards the queue and the count only,
// and a connection starts (is spawned on its worker) outside it.
class HandshakeTurns : public std::enable_shared_from_this<HandshakeTurns> {
public:
    using Start = std::function<void(Accepted, std::shared_ptr<HandshakeTurn>)>;
    explicit HandshakeTurns(Start start) : start_(std::move(start)) {}

    void arrived(Accepted accepted) {
        bool at_once = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            // A turn free and nobody ahead: the connection starts now, and as it never
            // waited, there is no need to look whether its peer has gone meanwhile.
            at_once = waiting_.empty() && taken_ < max_handshakes;
            if (!at_once) waiting_.push_back(std::move(accepted));
            else if (++taken_ == max_handshakes) last_progress_ = Clock::now();
        }
        if (at_once) start_(std::move(accepted), std::make_shared<HandshakeTurn>(shared_from_this(), false));
        else start_waiting();
    }

    void given_back() {
        {
            std::lock_guard lock(mutex_);
            --taken_;
            last_progress_ = Clock::now();
        }
        start_waiting();
    }

    // Starts what waits, oldest first, while turns are free or the handshakes under way
    // have stalled. Called on every arrival and end, and every `handshakes_stalled`.
    void start_waiting() {
        for (;;) {
            std::optional<Accepted> next;
            bool others_wait = false;
            {
                std::lock_guard lock(mutex_);
                if (closed_ || waiting_.empty()) return;
                if (taken_ >= max_handshakes && Clock::now() - last_progress_ < handshakes_stalled) return;
                next.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
                others_wait = !waiting_.empty();
                // All turns taken: no progress yet, from now on.
                if (++taken_ == max_handshakes) last_progress_ = Clock::now();
            }
            // A peer that gave up while it waited (closed its end) costs no handshake.
            if (peer_gone(next->socket)) {
                std::lock_guard lock(mutex_);
                --taken_;
                continue;
            }
            start_(std::move(*next), std::make_shared<HandshakeTurn>(shared_from_this(), others_wait));
        }
    }

    // Shutdown: waiting connections are closed unanswered, and no more start.
    void close() {
        std::deque<Accepted> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(waiting_);
    }

private:
    using Clock = std::chrono::steady_clock;

    static bool peer_gone(tcp::socket& socket) {
        pollfd state{socket.native_handle(), POLLRDHUP, 0};
        return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    const Start start_;
    std::mutex mutex_;
    std::deque<Accepted> waiting_;
    std::size_t taken_ = 0;
    Clock::time_point last_progress_;  // a turn given back, or the last one taken
    bool closed_ = false;
};

void HandshakeTurn::give_back() {
    if (auto turns = std::move(turns_)) turns->given_back();
}

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Every response carries these; preflights get the allow lists as well.
void add_cors_headers(StringResponse& message) {
    message.set(bhttp::field::access_control_allow_origin, "*");
    message.set(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Reply preflight() {
    Reply reply = empty(Status::ok);
    reply.message.set(bhttp::field::access_control_allow_methods, "*");
    reply.message.set(bhttp::field::access_control_allow_headers, "*");
    return reply;
}

void log_server_error(Status status, std::chrono::steady_clock::duration latency) {
    const auto classification =
        fmt::format("Status code: {} {}", static_cast<unsigned>(status), bhttp::obsolete_reason(status));
    const auto ms = fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    log::write(log::Level::error, log::target::http, "response failed",
               {{"classification", classification}, {"latency", ms}});
}

// The connection's side of a request body: read on demand by a handler, otherwise
// drained (or the connection closed) before the answer goes out.
class ConnectionBody final : public Exchange::BodyReader {
public:
    ConnectionBody(tls::HttpStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   std::chrono::seconds idle)
        : stream_(stream), buffer_(buffer), parser_(parser), idle_(idle) {}

    asio::awaitable<BodyOrRejection> read_body(std::size_t limit) override {
        std::string body;
        if (const auto length = parser_.content_length(); length && *length > limit) {
            broken_ = true;
            co_return too_large();
        }
        std::array<char, 16 * 1024> piece;
        while (!parser_.is_done()) {
            auto& target = parser_.get().body();
            target.data = piece.data();
            target.size = piece.size();
            stream_.next().expires_after(idle_);
            auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, use_tuple);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                broken_ = true;
                co_return text(Status::bad_request, "Failed to buffer the request body: " + ec.message());
            }
            const std::size_t got = piece.size() - target.size;
            if (body.size() + got > limit) {
                broken_ = true;
                co_return too_large();
            }
            body.append(piece.data(), got);
        }
        co_return body;
    }

    // Drains what no handler read, so the next pipelined request can follow. A large
    // unread body is not worth reading: the connection closes instead.
    asio::awaitable<bool> finish() {
        if (broken_) co_return false;
        if (parser_.is_done()) co_return true;
        const auto length = parser_.content_length();
        if (!length || *length > 1024 * 1024) co_return false;
        auto result = co_await read_body(*length);
        co_return std::holds_alternative<std::string>(result);
    }

private:
    static Reply too_large() {
        return text(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    }

    tls::HttpStream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::chrono::seconds idle_;
    bool broken_ = false;
};

// Path and query of an origin-form target ("/path?query").
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {target, {}};
    return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace

struct Server::Shared {
    Router router;
    asio::any_io_executor blocking;
    Shutdown shutdown;
    Limits limits;
    RequestObserver observer;
    std::shared_ptr<const tls::Certificates> certificates;

    asio::awaitable<void> run_connection(Accepted connection, Shutdown::Enrolment enrolment,
                                         std::shared_ptr<HandshakeTurn> turn) const;
    asio::awaitable<bool> write_reply(tls::HttpStream& stream, Reply& reply, bool head) const;
    asio::awaitable<bool> write_chunked(tls::HttpStream& stream, Reply& reply, bool head) const;
    asio::awaitable<void> reject_unreadable(tls::HttpStream& stream, beast::error_code ec) const;
    asio::awaitable<void> close_after_answer(tls::HttpStream& stream) const;
};

Server::Server(Router router, asio::any_io_executor blocking, Shutdown shutdown, Limits limits,
               RequestObserver observer, std::shared_ptr<const tls::Certificates> certificates)
    : shared_(std::make_shared<const Shared>(Shared{std::move(router), std::move(blocking), std::move(shutdown),
                                                    limits, std::move(observer), std::move(certificates)})) {}

asio::awaitable<void> Server::serve(tcp::acceptor acceptor, Workers& workers) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    const auto start = [shared = shared_](Accepted connection, std::shared_ptr<HandshakeTurn> turn) {
        const auto worker = connection.socket.get_executor();
        asio::co_spawn(worker,
                       shared->run_connection(std::move(connection), shared->shutdown.enrol(worker), std::move(turn)),
                       [shared](std::exception_ptr) {});
    };
    const auto turns = shared_->certificates ? std::make_shared<HandshakeTurns>(start) : nullptr;
    const auto stall_watch = std::make_shared<asio::steady_timer>(executor);
    if (turns)
        asio::co_spawn(executor, [turns, stall_watch]() -> asio::awaitable<void> {
            for (;;) {
                stall_watch->expires_after(handshakes_stalled);
                auto [ec] = co_await stall_watch->async_wait(use_tuple);
                if (ec) co_return;
                turns->start_waiting();
            }
        }, asio::detached);
    auto enrolment = shared_->shutdown.enrol(executor);
    enrolment.on_shutdown([&] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        pause.cancel();
        if (turns) turns->close();
        stall_watch->cancel();
    });
    // Accepting takes what the listening socket holds at once, without a wait for the
    // socket to be ready again after each connection.
    acceptor.non_blocking(true);
    int taken = 0;
    while (acceptor.is_open()) {
        tcp::socket socket(workers.next());
        tcp::endpoint peer;
        boost::system::error_code ec;
        if (++taken < accept_batch) acceptor.accept(socket, peer, ec);
        if (taken == accept_batch || ec == asio::error::would_block || ec == asio::error::try_again) {
            taken = 0;
            std::tie(ec) = co_await acceptor.async_accept(socket, peer, use_tuple);
        }
        if (!acceptor.is_open()) break;
        if (ec) {
            // Out of descriptors, the pending connection stays queued and the next accept
            // would fail at once: waiting lets connections that end give some back.
            log::error(log::target::server, "accept error: {}", ec.message());
            pause.expires_after(1s);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        Accepted connection{std::move(socket), peer.address()};
        if (turns) turns->arrived(std::move(connection));
        else start(std::move(connection), nullptr);
    }
}

asio::awaitable<void> Server::Shared::run_connection(Accepted connection, Shutdown::Enrolment accepted,
                                                     std::shared_ptr<HandshakeTurn> turn) const {
    const auto peer = connection.peer;
    beast::tcp_stream plain(std::move(connection.socket));
    auto stream = certificates ? tls::HttpStream(std::move(plain), certificates->current())
                               : tls::HttpStream(std::move(plain));
    beast::flat_buffer buffer;
    // A connection waiting for a request it has seen nothing of closes at once on
    // shutdown; one in the middle of a request answers it first.
    bool waiting = false;
    bool stopping = false;
    // Ends before the locals its action uses (parameters outlive locals).
    auto enrolment = std::move(accepted);
    enrolment.on_shutdown([&] {
        stopping = true;
        if (waiting && buffer.size() == 0) stream.next().cancel();
    });
    if (auto* secure = stream.tls()) {
        // A client that fails the handshake (silence, plain HTTP, no common cipher) is
        // simply dropped: nothing it sent was a request to answer.
        stream.next().expires_after(limits.handshake);
        // While connections queue for a turn (a reconnect storm), the handshakes that
        // start issue no session ticket, about a twentieth of each one's work: after a
        // restart the agents that make a storm had no ticket of this process to resume
        // with either. Connections made outside a storm get theirs.
        if (turn && turn->others_wait()) SSL_set_num_tickets(secure->native_handle(), 0);
        waiting = true;
        auto [ec] = co_await secure->async_handshake(ssl::stream_base::server, use_tuple);
        if (turn) turn->give_back();
        waiting = false;
        if (ec || stopping) co_return;
    }
    for (;;) {
        if (stopping && buffer.size() == 0) break;
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(boost::none);
        stream.next().expires_after(limits.idle);
        waiting = true;
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        waiting = false;
        if (ec) {
            co_await reject_unreadable(stream, ec);
            co_return;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto& header = parser.get().base();
        const bool head = header.method() == bhttp::verb::head;

        Reply reply;
        std::string_view route = "none";
        ConnectionBody body(stream, buffer, parser, limits.idle);
        if (header.method() == bhttp::verb::options) {
            reply = preflight();
        } else {
            const auto [path, query] = split_target(header.target());
            Exchange exchange(header, path, query, blocking, body, peer);
            reply = co_await router.dispatch(exchange);
            route = exchange.route();
        }
        const auto observe = [&](unsigned status) {
            if (observer) observer(header, route, status, std::chrono::steady_clock::now() - started);
        };

        if (reply.upgrade) {
            observe(static_cast<unsigned>(Status::switching_protocols));
            stream.next().expires_never();
            // Bytes the client sent after its upgrade request stay in `buffer`; a
            // WebSocket client waits for the 101 answer before it sends, so there are none.
            reply.upgrade(std::move(stream), UpgradeRequest(parser.release().base()));
            co_return;
        }

        const bool keep_alive = parser.get().keep_alive() && co_await body.finish() && !stopping;
        add_cors_headers(reply.message);
        reply.message.version(header.version());
        reply.message.keep_alive(keep_alive);
        const bool written = co_await write_reply(stream, reply, head);
        observe(reply.message.result_int());
        if (reply.message.result_int() >= 500)
            log_server_error(reply.message.result(), std::chrono::steady_clock::now() - started);
        if (!written) co_return;
        if (!keep_alive) break;
    }
    co_await close_after_answer(stream);
}

asio::awaitable<void> Server::Shared::reject_unreadable(tls::HttpStream& stream, beast::error_code ec) const {
    // A peer that closed or went quiet, or whose TLS records are broken, gets no answer;
    // a malformed request gets 400 (431 for an oversized header) and the connection closes.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated ||
        ec.category() == asio::error::get_ssl_category())
        co_return;
    Reply reply = ec == bhttp::error::header_limit
                      ? empty(Status::request_header_fields_too_large)
                      : empty(Status::bad_request);
    add_cors_headers(reply.message);
    reply.message.keep_alive(false);
    if (co_await write_reply(stream, reply, false)) co_await close_after_answer(stream);
}

asio::awaitable<void> Server::Shared::close_after_answer(tls::HttpStream& stream) const {
    // Closing a socket with unread bytes resets the connection, and a reset can reach the
    // client before it has read the answer: so send the end of the stream, then drop what
    // still comes until the client closes too or the linger time is up. Under TLS the
    // end is announced inside the session as well, which waits for the client's in turn.
    beast::error_code ignored;
    if (auto* secure = stream.tls()) {
        stream.next().expires_after(limits.linger);
        co_await secure->async_shutdown(use_tuple);
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.next().expires_after(limits.linger);
    std::array<char, 4096> discard;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(discard), use_tuple);
        if (ec) break;
    }
}

asio::awaitable<bool> Server::Shared::write_reply(tls::HttpStream& stream, Reply& reply, bool head) const {
    auto& message = reply.message;
    if (reply.pieces) {
        // HTTP/1.1 takes the pieces as chunks; an HTTP/1.0 client, without
        // chunked encoding, gets them as one plain body.
        if (message.version() >= 11) co_return co_await write_chunked(stream, reply, head);
        while (auto piece = co_await reply.pieces()) message.body() += *piece;
    }
    stream.next().expires_after(limits.idle);
    if (!reply.file) {
        message.prepare_payload();
        if (head) {
            bhttp::response_serializer<bhttp::string_body> serializer(message);
            auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
            co_return !ec;
        }
        auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
        co_return !ec;
    }

    // A file goes out in pieces of 64 KiB, each read on the blocking pool.
    auto& file = *reply.file;
    message.content_length(file.length);
    message.body().clear();
    bhttp::response<bhttp::empty_body> header_only(std::move(message.base()));
    header_only.content_length(file.length);
    bhttp::response_serializer<bhttp::empty_body> serializer(header_only);
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
        if (ec) co_return false;
    }
    if (head) co_return true;

    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(file_piece, file.length)));
    std::uint64_t offset = file.offset;
    std::uint64_t remaining = file.length;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
        const int fd = file.file.fd();
        char* into = piece.data();
        const ssize_t got = co_await run_blocking(
            blocking, [fd, into, want, offset] { return ::pread(fd, into, want, static_cast<off_t>(offset)); });
        if (got <= 0) co_return false;  // the file shrank or failed: the length is promised, so close
        stream.next().expires_after(limits.idle);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                                                  use_tuple);
        if (ec) co_return false;
        offset += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
    }
    co_return true;
}

asio::awaitable<bool> Server::Shared::write_chunked(tls::HttpStream& stream, Reply& reply, bool head) const {
    bhttp::response<bhttp::empty_body> header_only(std::move(reply.message.base()));
    header_only.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(header_only);
    stream.next().expires_after(limits.idle);
    {
        auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
        if (ec) co_return false;
    }
    if (head) co_return true;
    while (auto piece = co_await reply.pieces()) {
        if (piece->empty()) continue;  // an empty chunk would end the body
        stream.next().expires_after(limits.idle);
        auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), use_tuple);
        if (ec) co_return false;
    }
    stream.next().expires_after(limits.idle);
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple);
    co_return !ec;
}

}  // namespace ostrivo::http
