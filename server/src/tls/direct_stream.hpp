#pragma once
// TLS straight on a socket's descriptor, for connections that move many bytes.
//
// Asio's ssl::stream passes every byte through a pair of 17 KiB memory buffers and
// writes one TLS record per system call. Here OpenSSL reads the socket itself, as much
// as has arrived at once (read-ahead), and a write encrypts up to 256 KiB into one
// buffer that leaves with a single send. Records never wait in memory that is not the
// session's own, so a connection can change workers at any time.
//
// A TLS 1.3 server session that OpenSSL has taken through the handshake and the upgrade
// request goes on in a RecordLayer of its own, and OpenSSL's connection object is let go:
// an idle connection then holds its keys and nothing else of TLS. Other sessions (a
// client's, TLS 1.2) stay with OpenSSL.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include "tls/record_layer.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ostrivo::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A connection's socket once it belongs to one worker. Its executor is a plain pointer
// to the worker's io_context where asio::any_io_executor takes 56 bytes, and every
// pending operation on the socket carries copies of it: a small saving per copy that an
// idle connection holds for as long as it lives.
using WorkerSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// Bytes written before they are read: growing the buffer needs no zero fill.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
};

class DirectStream {
public:
    using executor_type = WorkerSocket::executor_type;
    using lowest_layer_type = WorkerSocket;

    // A session whose handshake is still to come.
    DirectStream(WorkerSocket socket, asio::ssl::context& context);
    // A session whose handshake is done: takes over one reference to `session`, and the
    // bytes `unread` that were received for it but not yet given to it. A server session
    // that can hand its records over does so at once, and the reference is let go.
    DirectStream(WorkerSocket socket, SSL* session, std::string unread);
    ~DirectStream();
    DirectStream(const DirectStream&) = delete;
    DirectStream& operator=(const DirectStream&) = delete;

    WorkerSocket& next_layer() { return socket_; }
    // Null once the records are this stream's own.
    SSL* native_handle() { return session_; }
    executor_type get_executor() { return socket_.get_executor(); }

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type role, Token&& token) {
        if (role == asio::ssl::stream_base::client) SSL_set_connect_state(session_);
        else SSL_set_accept_state(session_);
        return run([this] { return handshake_step(); }, true, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        const auto first = first_nonempty<asio::mutable_buffer>(buffers);
        return run([this, first] { return read_step(first); }, false, std::forward<Token>(token));
    }

    // Completes once the encrypted bytes are all on their way, consuming at most
    // `max_write` bytes of `buffers` per call.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return run(
            [this, buffers, written = std::size_t{0}, encrypted = false]() mutable -> Step {
                if (encrypted) return {{}, written, Wait::none};
                encrypted = true;
                out_.reserve(out_.size() + room_for(buffers));
                boost::system::error_code ec;
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                    const asio::const_buffer piece(*it);
                    const auto size = std::min(piece.size(), max_write - written);
                    if (size > 0 && !encrypt(piece.data(), size, ec)) return {ec, 0, Wait::none};
                    written += size;
                    if (written == max_write) break;
                }
                return {{}, 0, Wait::again};
            },
            true, std::forward<Token>(token));
    }

    // Queues the close_notify alert and sends what the socket takes now, without waiting.
    void notify_close();

    static constexpr std::size_t max_write = 256 * 1024;

private:
    // What a step waits for before the next try: nothing (it finished), the socket to
    // become readable, or only for what it queued to be sent.
    enum class Wait { none, readable, again };
    // One try of an OpenSSL call.
    struct Step {
        boost::system::error_code ec;
        std::size_t bytes = 0;
        Wait wait = Wait::none;
    };

    // What the records of one write take at most: each piece of `buffers` is encrypted
    // into records of its own, up to max_write bytes in all.
    template <class Buffers>
    static std::size_t room_for(const Buffers& buffers) {
        std::size_t plain = 0, records = 0;
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != end && plain < max_write; ++it) {
            const auto size = std::min(asio::const_buffer(*it).size(), max_write - plain);
            plain += size;
            records += (size + SSL3_RT_MAX_PLAIN_LENGTH - 1) / SSL3_RT_MAX_PLAIN_LENGTH;
        }
        return plain + records * record_overhead;
    }
    // A record's header, explicit nonce, content type and tag: the most that any of the
    // server's ciphers adds to its bytes.
    static constexpr std::size_t record_overhead = 5 + 8 + 1 + 16;

    template <class Buffer, class Buffers>
    static Buffer first_nonempty(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (Buffer(*it).size() > 0) return Buffer(*it);
        return Buffer();
    }

    Step handshake_step();
    Step read_step(asio::mutable_buffer into);
    bool encrypt(const void* data, std::size_t size, boost::system::error_code& ec);
    Step failure(int result);
    // The stream's own records, once OpenSSL hands them over.
    void take_over_records();
    Step read_records(asio::mutable_buffer into);
    // An alert or handshake message of `size` bytes at `content`: the end of the stream,
    // a key update, or a failure.
    void take_control(ContentType type, const std::uint8_t* content, std::size_t size);
    // Queues one record; false once the stream has sent its last record.
    bool seal(ContentType type, const std::uint8_t* data, std::size_t size);
    void fail_with_alert(std::uint8_t description, int reason);
    // Copies what waits of an opened record to the reader.
    std::size_t take_opened(std::uint8_t* at, std::size_t room);
    void send_now();

    // Tries `step` until it finishes, and never completes inside the initiating call.
    // Before each next try, and before it completes, an operation that `sends` waits
    // until everything the session queued has been sent; at most one such operation
    // runs at a time (the handshake, or one write). A read only sends what the socket
    // takes at once, and leaves the rest to a sending operation.
    enum class Phase { start, sending, waited, posted };

    template <class StepFn, class Token>
    auto run(StepFn step, bool sends, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, step = std::move(step), sends, phase = Phase::start, result = Step{}, looped = false](
                auto& self, boost::system::error_code ec = {}, std::size_t sent = 0) mutable {
                switch (phase) {
                case Phase::start:
                    result = step();
                    break;
                case Phase::sending:
                    looped = true;
                    if (ec) {
                        drop_queued();
                        return self.complete(ec, 0);
                    }
                    sending_from_ += sent;
                    break;
                case Phase::waited:
                    looped = true;
                    if (ec) return self.complete(ec, 0);
                    result = step();
                    break;
                case Phase::posted:
                    return self.complete(result.ec, result.bytes);
                }
                for (;;) {
                    if (sends) {
                        if (sending_from_ == sending_.size() && !out_.empty()) {
                            sending_.clear();
                            sending_.swap(out_);
                            sending_from_ = 0;
                        }
                        if (sending_from_ < sending_.size()) {
                            sending_active_ = true;
                            phase = Phase::sending;
                            socket_.async_write_some(
                                asio::buffer(sending_.data() + sending_from_, sending_.size() - sending_from_),
                                std::move(self));
                            return;
                        }
                        sending_active_ = false;
                        release_sent();
                    } else if (!sending_active_ && !out_.empty()) {
                        send_now();
                    }
                    if (result.ec || result.wait != Wait::again) break;
                    result = step();
                }
                if (!result.ec && result.wait == Wait::readable) {
                    phase = Phase::waited;
                    socket_.async_wait(WorkerSocket::wait_read, std::move(self));
                    return;
                }
                if (looped) return self.complete(result.ec, result.bytes);
                phase = Phase::posted;
                asio::post(socket_.get_executor(), std::move(self));
            },
            token, socket_);
    }

    void drop_queued();
    // Everything queued has gone out: a connection that falls idle now holds no copy of
    // its last records, which for a viewer are up to max_write bytes and more.
    void release_sent() {
        sending_ = Bytes();
        sending_from_ = 0;
    }

    friend struct BioAccess;

    WorkerSocket socket_;
    SSL* session_;
    std::unique_ptr<RecordLayer> records_;
    // Records received and not yet opened, from in_from_ on; empty (and released) when
    // every record received has been read.
    std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> in_;
    std::size_t in_from_ = 0;
    // The content of an opened record that the last read had no room for, in in_ where
    // the record was opened.
    std::size_t opened_from_ = 0;
    std::size_t opened_to_ = 0;
    // The peer's close_notify came, or its records went wrong: reads give this from now on.
    boost::system::error_code ended_;
    // This side's close_notify or a fatal alert went: no record may follow.
    bool sending_ended_ = false;
    // Bytes received before this stream took the session over; read before the socket.
    std::string unread_;
    std::size_t unread_from_ = 0;
    // The last read from the socket filled all the room it was given.
    bool socket_may_hold_more_ = false;
    // Records the session has written and that are not yet on their way; then the ones
    // being sent.
    using Bytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;
    Bytes out_;
    Bytes sending_;
    std::size_t sending_from_ = 0;
    bool sending_active_ = false;
};

// The WebSocket layer's end of a connection: close_notify, then the TCP connection's end.
void teardown(beast::role_type role, DirectStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, DirectStream& stream, Handler&& handler) {
    stream.notify_close();
    beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ostrivo::tls
