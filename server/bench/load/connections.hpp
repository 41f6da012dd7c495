#pragma once
// The tool's connections to the server: WebSockets for agents and viewers, HTTP
// requests, and a way to open many connections a bounded number at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tls/stream.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrivo::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tls::SocketStream>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// From here on every connection speaks TLS: trusting the PEM authority in `ca_file` for
// the IP address connected to, or, with an empty name, whatever certificate the server
// shows. Throws when
// the file cannot be used. Called once, before any connection.
void use_tls(const std::string& ca_file);

// From here on connections leave from 127.0.0.2, 127.0.0.3 and so on, `count` loopback
// addresses in turn, so that one address's range of ports limits no run; 0: from
// whichever address the kernel picks. Called once, before any connection.
void use_sources(std::size_t count);

// The value of a Host header for `server`: 127.0.0.1:3002, [::1]:3002.
std::string host_text(const tcp::endpoint& server);

// A connection to `server`, TLS handshake done when TLS is in use; its operations run
// on the io_context under `executor`.
asio::awaitable<tls::SocketStream> open_connection(asio::any_io_executor executor, const tcp::endpoint& server);

// Connects to `target` on `server` and completes the handshake; the stream's
// operations run on `executor`. Throws with the target in the message.
asio::awaitable<std::unique_ptr<WsStream>> open_websocket(asio::any_io_executor executor, const tcp::endpoint& server,
                                                          std::string target);

// Sends a Close frame and waits for the server's; failures are of no interest.
asio::awaitable<void> close_websocket(WsStream& socket);

struct SessionEntry {
    std::string id;
    std::string agent_id;
    std::uint64_t viewer_count = 0;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// One request on a connection of its own. Throws when the exchange fails.
asio::awaitable<HttpAnswer> http_call(const tcp::endpoint& server, boost::beast::http::verb method, std::string target,
                                      std::string json_body = {});

// A keep-alive HTTP connection for requests one after the other.
class HttpConnection {
public:
    static asio::awaitable<std::unique_ptr<HttpConnection>> open(const tcp::endpoint& server);
    explicit HttpConnection(tls::SocketStream stream) : stream_(std::move(stream)) {}

    // Writes `requests` at once and reads `count` answers; answers how many were 200.
    asio::awaitable<std::size_t> exchange(const std::string& requests, std::size_t count);

    // Writes one request and reads its answer. Throws when the connection fails.
    asio::awaitable<HttpAnswer> ask(const std::string& request);

private:
    tls::SocketStream stream_;
    beast::flat_buffer buffer_;
};

// GET /api/sessions. Throws when the server does not answer with a session list.
asio::awaitable<std::vector<SessionEntry>> list_sessions(const tcp::endpoint& server);

// Runs task(0) .. task(count - 1), at most `parallel` at a time, on the calling
// coroutine's executor, which must run one handler at a time (a strand). Stops
// starting tasks after the first failure and answers its message.
template <class Task>
asio::awaitable<std::optional<std::string>> run_bounded(std::size_t count, std::size_t parallel, Task task) {
    struct Progress {
        explicit Progress(const asio::any_io_executor& executor) : all_done(executor) {}
        std::size_t next = 0;
        std::size_t workers = 0;
        std::optional<std::string> error;
        asio::steady_timer all_done;
    };
    const auto executor = co_await asio::this_coro::executor;
    Progress progress(executor);
    progress.workers = std::min(count, parallel);
    for (std::size_t w = 0, workers = progress.workers; w < workers; ++w) {
        asio::co_spawn(
            executor,
            [&progress, &task, count]() -> asio::awaitable<void> {
                while (!progress.error && progress.next < count) {
                    const auto index = progress.next++;
                    try {
                        co_await task(index);
                    } catch (const std::exception& failure) {
                        if (!progress.error) progress.error = failure.what();
                    }
                }
                if (--progress.workers == 0) progress.all_done.cancel();
            },
            asio::detached);
    }
    while (progress.workers > 0) {
        progress.all_done.expires_at(asio::steady_timer::time_point::max());
        co_await progress.all_done.async_wait(use_tuple);
    }
    co_return progress.error;
}

}  // namespace ostrivo::load
