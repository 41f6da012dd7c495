/*
 * Runs a demo agent that connects to the server over ws or wss, reports its status, answers chat
 * and streams pictures of a drawn desktop while a viewer watches. run_agent starts one coroutine
 * that connects, does the handshakes and hands the stream to a Connection. There four loops run
 * side by side: one reads, one writes, one makes frames and one sends heartbeats. They share a
 * queue and a few flags without locks, because a single thread runs the io_context. What the loops
 * send goes into the queue, and the result of the read loop becomes the exit status.
 */
#include "agent.hpp"

#include "desktop.hpp"
#include "jpeg.hpp"
#include "proto/message.hpp"
#include "util/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <exception>
#include <iostream>

namespace ostrivo::demo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// With this token an error comes back as a value to inspect. Plain use_awaitable throws instead,
// which ends the coroutine unless it is caught.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto heartbeat_period = 5s;

std::int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    // std::endl flushes, so a line appears at once even when the output goes to a pipe.
    std::cout << fmt::format(format, std::forward<Args>(args)...) << std::endl;
}

// Builds the target through the URL class, which escapes characters in the name or code that would
// otherwise break the query. An empty options.path gives /ws/agent, and support_code is left out
// when no code is set.
std::string request_target(const Options& options, const std::string& agent_id) {
    boost::urls::url target;
    target.set_path(options.path + "/ws/agent");
    target.params().append({"agent_id", agent_id});
    target.params().append({"agent_name", options.name});
    if (options.code) target.params().append({"support_code", *options.code});
    return std::string(target.buffer());
}

template <class Ws>
class Connection {
public:
    Connection(Ws& ws, const Options& options)
        : ws_(ws), options_(options), desktop_(options.width, options.height, options.name),
          wake_writer_(ws.get_executor()), started_(std::chrono::steady_clock::now()) {}

    // 0 after a Disconnect or a Close 1001 from the server, 1 when the connection ends otherwise.
    asio::awaitable<int> run() {
        // Queued before the loops start, so the status is the first message the server gets.
        send_status();
        // The other three loops have no normal return, so the operator finishes with a result when
        // read_loop returns, and it then cancels the rest. Index 0 of the variant is read_loop's
        // status.
        const auto ended = co_await (read_loop() || write_loop() || stream_loop() || heartbeat_loop());
        const int status = ended.index() == 0 ? std::get<0>(ended) : 1;
        // After a Close from the server the stream is already closed and this call reports an
        // error. use_tuple turns that into an ignored value, so status is still returned.
        if (status == 0) co_await ws_.async_close(websocket::close_code::normal, use_tuple);
        co_return status;
    }

private:
    // Queues the message and returns without waiting. Cancelling the timer wakes write_loop if it
    // is asleep; if it is busy writing, the cancel does nothing and the loop finds the message
    // when it next checks the queue.
    void send(proto::Payload payload, bool frame = false) {
        outbox_.push_back({proto::encode(proto::Message{std::move(payload)}), frame});
        if (frame) frame_queued_ = true;
        wake_writer_.cancel();
    }

    void send_status() {
        proto::AgentStatus status;
        status.hostname = options_.name;
        status.os_version = "Ostrivo demo desktop";
        status.uptime_secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
        status.display_count = 1;
        status.is_streaming = streaming_;
        send(std::move(status));
    }

    // The socket's one writer: everything the agent sends goes through here.
    asio::awaitable<void> write_loop() {
        for (;;) {
            while (outbox_.empty()) {
                // The timer is set to a time that does not come, so it works as a wake-up signal
                // and ends when send cancels it. The inner loop checks the queue again after each
                // wake-up.
                wake_writer_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_writer_.async_wait(use_tuple);
            }
            // Moved out before the write because send may add to the queue meanwhile. The bytes
            // live in this coroutine until the write has finished with them.
            auto [bytes, frame] = std::move(outbox_.front());
            outbox_.pop_front();
            co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
            // Cleared after the write, not when the frame leaves the queue, so stream_loop also
            // skips periods while a frame is still going out.
            if (frame) frame_queued_ = false;
        }
    }

    asio::awaitable<int> read_loop() {
        beast::flat_buffer buffer;
        for (;;) {
            const auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
            if (error) {
                // A server going down closes with 1001: the server ended the connection,
                // as a Disconnect does.
                if (error == websocket::error::closed && ws_.reason().code == websocket::close_code::going_away) {
                    const auto& reason = ws_.reason().reason;
                    say("Disconnected by the server: {}", std::string(reason.data(), reason.size()));
                    co_return 0;
                }
                std::cerr << "Connection ended: " << error.message() << std::endl;
                co_return 1;
            }
            const auto data = buffer.cdata();
            auto message = proto::decode({static_cast<const std::uint8_t*>(data.data()), data.size()});
            // Must follow decode, which reads from this buffer, and must come before the continue
            // below. Otherwise the next message would be appended to the old bytes.
            buffer.consume(size);
            if (!message) {
                std::cerr << "Ignored a message: " << message.error().text() << std::endl;
                continue;
            }
            // Handled here and not in handle, because it has to end the loop. Returning 0 makes
            // run close the WebSocket and report success.
            if (const auto* disconnect = std::get_if<proto::Disconnect>(&message->payload)) {
                say("Disconnected by the server: {}", disconnect->reason);
                co_return 0;
            }
            handle(message->payload);
        }
    }

    // Acts on one decoded message. Payload types not listed here are ignored without a word, and
    // replies are queued through send, so nothing here waits for the network.
    void handle(const proto::Payload& payload) {
        if (const auto* start = std::get_if<proto::StartStream>(&payload)) {
            say("Streaming for viewer {}", start->viewer_id);
            streaming_ = true;
            send_status();
        } else if (std::holds_alternative<proto::StopStream>(payload)) {
            say("Streaming stopped: no viewer left");
            streaming_ = false;
            // The server is told after the flag has changed, since send_status copies streaming_
            // into the message.
            send_status();
        } else if (const auto* mouse = std::get_if<proto::MouseEvent>(&payload)) {
            desktop_.mouse(*mouse);
        } else if (const auto* key = std::get_if<proto::KeyEvent>(&payload)) {
            desktop_.key(*key);
        } else if (const auto* chat = std::get_if<proto::ChatMessage>(&payload)) {
            say("Chat from {}: {}", chat->sender.empty() ? "viewer" : chat->sender, chat->content);
            proto::ChatMessage answer;
            answer.id = util::Uuid::random_v4().to_string();
            answer.sender = options_.name;
            answer.content = fmt::format("Demo agent here. You wrote: {}", chat->content);
            answer.timestamp = unix_millis();
            send(std::move(answer));
        }
    }

    // A frame per period while streaming; a period whose predecessor is still
    // being written is skipped, so a slow link gets fewer frames, not a queue.
    asio::awaitable<void> stream_loop() {
        asio::steady_timer timer(ws_.get_executor());
        const auto period = std::chrono::microseconds(1'000'000 / options_.fps);
        auto next = std::chrono::steady_clock::now();
        std::int32_t sequence = 0;
        std::vector<std::uint8_t> rgb;
        for (;;) {
            // Times are counted from the previous due time and not from now, so the time spent
            // drawing does not add up. At 10 frames per second the period is 100,000 microseconds;
            // fps must not be zero.
            next += period;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            if (!streaming_ || frame_queued_) continue;
            desktop_.render(std::chrono::system_clock::now(), rgb);
            proto::VideoFrame frame;
            frame.timestamp = unix_millis();
            // Counts frames queued, not periods, so skipped periods leave no gap. The number
            // carries on when streaming stops and starts again.
            frame.sequence = ++sequence;
            proto::EncodedFrame picture;
            picture.data = jpeg_.encode(rgb, desktop_.width(), desktop_.height());
            picture.keyframe = true;
            frame.encoding = proto::Encoded1{std::move(picture)};
            send(std::move(frame), true);
        }
    }

    asio::awaitable<void> heartbeat_loop() {
        asio::steady_timer timer(ws_.get_executor());
        for (;;) {
            // The first heartbeat goes out one full period after the start, since the status
            // message has already been queued.
            timer.expires_after(heartbeat_period);
            co_await timer.async_wait(asio::use_awaitable);
            send(proto::Heartbeat{unix_millis()});
        }
    }

    // One encoded message waiting to be written; frame marks video, so write_loop knows when to
    // clear frame_queued_.
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        bool frame = false;
    };

    // The stream and the options are borrowed. The coroutines that own or refer to them are
    // suspended until run finishes, so both outlive this object.
    Ws& ws_;
    const Options& options_;
    Desktop desktop_;
    JpegEncoder jpeg_;
    std::deque<Outgoing> outbox_;
    asio::steady_timer wake_writer_;
    // True from the moment a video frame is queued until it has been written, which keeps at most
    // one frame in the outbox.
    bool frame_queued_ = false;
    bool streaming_ = false;
    std::chrono::steady_clock::time_point started_;
};

// The WebSocket handshake on a connected stream, then the connection's life.
template <class Ws>
asio::awaitable<int> join(Ws& ws, const Options& options, const std::string& agent_id) {
    ws.binary(true);
    // A message above 64 MiB makes the read fail, which ends the connection with status 1.
    ws.read_message_max(64 * 1024 * 1024);
    if (options.token) {
        // The token is copied into the decorator, so the callback does not depend on options when
        // the request is built.
        ws.set_option(websocket::stream_base::decorator([token = *options.token](websocket::request_type& request) {
            request.set(http::field::authorization, "Bearer " + token);
        }));
    }
    websocket::response_type response;
    const auto [error] =
        co_await ws.async_handshake(response, options.host_header, request_target(options, agent_id), use_tuple);
    if (error) {
        if (response.result_int() != 0)
            std::cerr << "Error: the server refused the connection: " << response.result_int() << " "
                      << response.body() << std::endl;
        else
            std::cerr << "Error: WebSocket handshake failed: " << error.message() << std::endl;
        co_return 1;
    }
    say("Connected to {}://{}{} as agent {} ({}){}", options.tls ? "wss" : "ws", options.host_header, options.path,
        agent_id, options.name, options.code ? " with support code " + *options.code : std::string());
    Connection<Ws> connection(ws, options);
    co_return co_await connection.run();
}

asio::awaitable<int> connect_and_run(const Options& options) {
    const auto executor = co_await asio::this_coro::executor;
    // A made-up id is "demo-" and the first eight hex digits of a random UUID, so two agents
    // started without an id are unlikely to clash.
    const auto agent_id =
        options.agent_id ? *options.agent_id : "demo-" + util::Uuid::random_v4().to_string().substr(0, 8);
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(options.host, options.port, asio::use_awaitable);
    if (!options.tls) {
        websocket::stream<tcp::socket> ws(executor);
        co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
        ws.next_layer().set_option(tcp::no_delay(true));
        co_return co_await join(ws, options, agent_id);
    }
    // The server's certificate must be valid for the host named in the URL.
    ssl::context tls(ssl::context::tls_client);
    // Trusts the authorities in OpenSSL's default locations, so a server with a private authority
    // is refused unless that authority is installed there.
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws(executor, tls);
    co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, asio::use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    // The server name has to be set before the TLS handshake, because it is sent in the client's
    // first message and lets a server with several names pick its certificate.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), options.host.c_str()))
        throw std::runtime_error("cannot set the TLS server name");
    ws.next_layer().set_verify_callback(ssl::host_name_verification(options.host));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return co_await join(ws, options, agent_id);
}

}  // namespace

int run_agent(const Options& options) {
    asio::io_context context(1);
    // Stays 1 unless connect_and_run finishes without an exception, so a failed lookup, connection
    // or TLS handshake gives exit status 1.
    int status = 1;
    asio::co_spawn(context, connect_and_run(options), [&](std::exception_ptr failure, int result) {
        if (!failure) {
            status = result;
            return;
        }
        try {
            // The coroutine's exception arrives as a pointer and is thrown again to sort it by
            // type. system_error must be caught first, as it is also a std::exception, and its
            // code gives a shorter message.
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            std::cerr << "Error: " << error.code().message() << std::endl;
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << std::endl;
        }
    });
    // Blocks until the coroutine has ended, which is why options and status can be passed to it by
    // reference.
    context.run();
    return status;
}

}  // namespace ostrivo::demo
