#include "relay/peer_socket.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace ostrivo::relay {

const boost::system::error_category& peer_error_category() {
    // Error categories compare by address, so there must be just this one instance.
    static const struct : boost::system::error_category {
        const char* name() const noexcept override { return "ostrivo.peer"; }
        std::string message(int value) const override {
            switch (static_cast<PeerError>(value)) {
                case PeerError::frame_too_big:
                    return "The WebSocket frame exceeded the frame size limit";
            }
            return "unknown peer error";
        }
    } category;
    return category;
}

// Reads may split the stream anywhere, even inside a header, so the partial header and the payload
// still to skip carry over between calls.
bool FrameHeaderWatch::follow(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        if (payload_left_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            bytes += skip;
            size -= skip;
            payload_left_ -= skip;
            continue;
        }
        header_[header_size_++] = *bytes++;
        --size;
        if (header_size_ < 2) continue;
        const std::uint8_t length7 = header_[1] & 0x7f;
        // A second byte of 0xfe means masked with a 16-bit length: the header is complete at 2 + 2
        // + 4 = 8 bytes.
        const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const bool masked = (header_[1] & 0x80) != 0;
        if (header_size_ < 2 + length_bytes + (masked ? 4 : 0)) continue;
        std::uint64_t length = length7;
        if (length_bytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        // With an empty payload nothing is left to skip, so the next byte starts a new header.
        header_size_ = 0;
        if (length > max_payload_) return false;
        payload_left_ = length;
    }
    return true;
}

namespace {

constexpr std::uint8_t fin = 0x80;
constexpr std::uint8_t opcode_text = 0x1;
constexpr std::uint8_t opcode_binary = 0x2;
constexpr std::uint8_t opcode_close = 0x8;
constexpr std::uint8_t opcode_ping = 0x9;
constexpr std::size_t longest_header = 10;  // 2 + 8 length bytes; a server does not mask

// Writes the header of an unmasked frame; answers its size.
std::size_t put_header(std::uint8_t* header, std::uint8_t first_byte, std::uint64_t length) {
    header[0] = first_byte;
    if (length < 126) {
        header[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xffff) {
        // A length of 300 becomes 126, 0x01, 0x2c, high byte first.
        header[1] = 126;
        header[2] = static_cast<std::uint8_t>(length >> 8);
        header[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    header[1] = 127;
    for (std::size_t i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    return 10;
}

// Unlike asio::transfer_all, which hands the socket at most 64 KiB per call.
std::size_t everything(const boost::system::error_code& ec, std::size_t) {
    // Zero ends the write after an error; the maximum lets each call offer all that is left.
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace

PeerSocket::~PeerSocket() {
    if (!out_) return;
    // Whatever is still queued was never started: its waiters learn that it failed.
    for (std::size_t i = out_->head + (out_->writing ? 1 : 0); i < out_->queue.size(); ++i)
        complete_later(out_->queue[i], asio::error::operation_aborted, 0);
}

void PeerSocket::ping() {
    if (close_queued_) return;
    enqueue(Item{.kind = Item::Kind::ping});
}

void PeerSocket::send_close(CloseStatus status, Clock::duration within) {
    if (close_queued_) return;
    std::string payload;
    if (status.code) {
        // The code goes high byte first: 1001 becomes 0x03, 0xe9. Without a code the payload stays
        // empty and the reason is not sent.
        payload.push_back(static_cast<char>(*status.code >> 8));
        payload.push_back(static_cast<char>(*status.code & 0xff));
        payload += status.reason;
    }
    enqueue(Item{.kind = Item::Kind::close, .close_payload = std::move(payload)});
    idle_watch_.stop();
    close_timer_ = std::make_unique<asio::steady_timer>(get_executor(), within);
    // The timer holds only a weak owner, so it does not keep the connection alive, and `this` is
    // touched only after the lock succeeds.
    close_timer_->async_wait([this, owner = owner_](boost::system::error_code ec) {
        const auto alive = owner.lock();
        if (ec || !alive) return;
        cut_ = true;
        end_now();
    });
}

void PeerSocket::end_now() {
    if (close_timer_) close_timer_->cancel();
    boost::system::error_code ignored;
    // Must come before the shutdown, after which nothing more can be sent.
    if (auto* secure = tls()) secure->notify_close();
    shutdown(asio::socket_base::shutdown_both, ignored);
    Transport::close(ignored);
}

void PeerSocket::enqueue(Item item) {
    const bool layer = item.kind == Item::Kind::layer || item.kind == Item::Kind::layer_close;
    if (!out_) out_ = std::make_unique<Outbox>();
    const auto broken = out_->broken;
    if (close_queued_ || broken) {
        // After the Close frame the WebSocket layer may still answer the peer's Close
        // or ping: nothing is owed any more, and its write counts as done.
        if (close_queued_ && layer) {
            // Reports the full size, since a smaller count would make the WebSocket layer write
            // the rest. This holds even after a failed write, because it is tested first.
            complete_later(item, {}, asio::buffer_size(item.layer));
            return;
        }
        complete_later(item, broken ? broken : boost::beast::websocket::error::closed, 0);
        return;
    }
    if (item.kind == Item::Kind::close || item.kind == Item::Kind::layer_close) close_queued_ = true;
    out_->queue.push_back(std::move(item));
    write_next();
}

void PeerSocket::gather_message(const OutMessage& message) {
    const auto* payload = static_cast<const std::uint8_t*>(message.payload.data());
    const std::size_t size = message.payload.size();
    const std::size_t frames = std::max<std::size_t>(1, (size + max_frame_ - 1) / max_frame_);
    auto& headers = out_->headers;
    headers.resize(frames * longest_header);
    for (std::size_t frame = 0, offset = 0; frame < frames; ++frame) {
        const std::size_t length = std::min<std::size_t>(size - offset, max_frame_);
        const bool last = frame + 1 == frames;
        // The first frame is binary or text, the others continue it.
        const auto opcode = message.text ? opcode_text : opcode_binary;
        const auto first_byte = static_cast<std::uint8_t>((last ? fin : 0) | (frame == 0 ? opcode : 0));
        std::uint8_t* header = headers.data() + frame * longest_header;
        out_->gather.emplace_back(header, put_header(header, first_byte, length));
        if (length > 0) out_->gather.emplace_back(payload + offset, length);
        offset += length;
    }
}

void PeerSocket::write_next() {
    auto& out = *out_;
    if (out.writing || out.head == out.queue.size()) return;
    const auto alive = owner_.lock();
    if (!alive) return;  // the connection is going: its destructor fails what is queued
    auto& item = out.queue[out.head];
    auto& headers = out.headers;
    auto& gather = out.gather;
    gather.clear();
    switch (item.kind) {
        case Item::Kind::message:
            gather_message(item.message);
            break;
        case Item::Kind::ping:
            headers.assign({fin | opcode_ping, 0});
            gather.emplace_back(headers.data(), headers.size());
            break;
        case Item::Kind::close:
            headers.resize(longest_header);
            gather.emplace_back(headers.data(),
                                put_header(headers.data(), fin | opcode_close, item.close_payload.size()));
            // These bytes stay inside the queued item. Nothing is pushed after a Close, so the
            // queue cannot reallocate and move them during the write.
            if (!item.close_payload.empty()) gather.emplace_back(item.close_payload.data(), item.close_payload.size());
            break;
        case Item::Kind::layer:
        case Item::Kind::layer_close:
            gather.assign(item.layer.begin(), item.layer.end());
            break;
    }
    out.writing = true;
    // The cast reaches the transport's own write; through PeerSocket the bytes would be queued
    // again as a new item. The handler's `alive` keeps the connection until the write completes.
    asio::async_write(static_cast<Transport&>(*this), gather, everything,
                      [this, alive](boost::system::error_code ec, std::size_t) { written(ec); });
}

void PeerSocket::written(boost::system::error_code ec) {
    auto& out = *out_;
    out.writing = false;
    // Moved out first, because clearing the queue or queueing more would invalidate a reference to
    // it.
    auto item = std::move(out.queue[out.head]);
    if (++out.head == out.queue.size()) {
        out.queue.clear();
        out.head = 0;
    }
    if (ec) {
        out.broken = ec;
        // The head has already passed the failed item, so its waiter is completed once, below, and
        // the others here. write_next then finds an empty queue.
        fail_queued(ec);
    }
    if (item.kind == Item::Kind::ping) idle_watch_.ping_done();
    std::size_t size = 0;
    // Waiters get the payload size without the frame headers, or zero on an error.
    if (item.kind == Item::Kind::message) size = item.message.payload.size();
    else if (item.kind == Item::Kind::layer || item.kind == Item::Kind::layer_close)
        size = asio::buffer_size(item.layer);
    // The next item starts before the waiter resumes: it may queue another right away.
    write_next();
    if (item.handler) std::move(item.handler)(ec, ec ? 0 : size);
}

void PeerSocket::fail_queued(boost::system::error_code ec) {
    for (std::size_t i = out_->head; i < out_->queue.size(); ++i) complete_later(out_->queue[i], ec, 0);
    out_->queue.clear();
    out_->head = 0;
}

void PeerSocket::complete_later(Item& item, boost::system::error_code ec, std::size_t size) {
    if (item.kind == Item::Kind::ping) idle_watch_.ping_done();
    if (!item.handler) return;
    // Posted so that the handler never runs inside the call that queued the item. It captures no
    // `this`, so it may run after the socket is destroyed.
    asio::post(get_executor(), [handler = std::move(item.handler), ec, size]() mutable {
        std::move(handler)(ec, size);
    });
}

void teardown(boost::beast::role_type, PeerSocket& socket, boost::system::error_code& ec) {
    socket.end_now();
    // Errors while ending the connection are dropped, so the closing handshake counts as finished
    // either way.
    ec = {};
}

}  // namespace ostrivo::relay
