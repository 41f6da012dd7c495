#pragma once
// The two channels of a session.
//
// Frame channel: the agent connection fans its frames and chat out to every
// viewer. A broadcast ring of 16 shared immutable buffers with one cursor per
// receiver: a send never waits and copies nothing per receiver; a receiver
// sees only what was sent after it subscribed; what is sent while nobody is
// subscribed is dropped; a receiver that falls more than 16 buffers behind is
// told that it lagged. The ring lets go of a buffer as soon as every receiver
// subscribed when it was sent has taken it or gone. The channel closes for its
// receivers (once they have taken what is left) when the last FrameSender copy
// is released.
//
// Input channel: viewers' input and the server's control messages travel to
// the agent connection. Bounded (64 buffers), many senders, one receiver. A
// send that finds the channel full keeps its place in line and waits for room;
// a send fails at once when the receiver is gone, and every waiting send then
// fails too. The channel closes for the receiver (once it has taken what is
// left) when every InputSender copy is released.
//
// Waiting coroutines resume on their own executors and may be cancelled
// through their cancellation slots (e.g. by awaitable operators): a cancelled
// recv takes nothing, a cancelled wait for a send leaves the send in line.

#include "util/default_init_allocator.hpp"
#include "util/notice.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrivo::session {

inline constexpr std::size_t frame_channel_capacity = 16;
inline constexpr std::size_t input_channel_capacity = 64;

using Bytes = std::vector<std::uint8_t>;
// A frame's bytes are read straight from the socket into their buffer, so the buffer
// is not zeroed first.
using FrameBytes = std::vector<std::uint8_t, util::DefaultInitAllocator<std::uint8_t>>;
using FrameBuffer = std::shared_ptr<const FrameBytes>;

class InputReceiver;

// Tells the agent's connection that its input channel is ready: a buffer is there or no
// sender is left. Given on whichever thread makes it ready.
using ReadyNotice = util::Notice;

namespace detail {
struct FrameChannel;
struct FrameSenderLife;
struct InputChannel;
struct InputSenderLife;
struct PendingSend;
}  // namespace detail

struct FrameEvent {
    enum class Kind { frame, lagged, closed };

    Kind kind = Kind::closed;
    FrameBuffer frame;          // Kind::frame: the next buffer
    std::uint64_t skipped = 0;  // Kind::lagged: buffers overwritten before this receiver took them
};

class FrameReceiver {
public:
    FrameReceiver() = default;  // closed
    FrameReceiver(FrameReceiver&& other) noexcept;
    FrameReceiver& operator=(FrameReceiver&& other) noexcept;
    ~FrameReceiver();

    // The next buffer; `lagged` once when buffers were overwritten before this
    // receiver took them (it then goes on with the oldest one still held);
    // `closed` when no sender is left and nothing is left to take.
    boost::asio::awaitable<FrameEvent> recv();

private:
    friend class FrameSender;
    FrameReceiver(std::shared_ptr<detail::FrameChannel> channel, std::uint64_t cursor);
    void release() noexcept;

    std::shared_ptr<detail::FrameChannel> channel_;
    std::uint64_t cursor_ = 0;  // sequence number of the next buffer to take
};

class FrameSender {
public:
    FrameSender() = default;  // not connected to any channel: sends go nowhere

    // Never waits. Dropped when no receiver is subscribed.
    void send(FrameBuffer frame) const noexcept;

    // A receiver of everything sent from now on.
    FrameReceiver subscribe() const;

private:
    friend FrameSender make_frame_channel();
    explicit FrameSender(std::shared_ptr<detail::FrameSenderLife> life);

    std::shared_ptr<detail::FrameSenderLife> life_;
};

// A new frame channel, represented by its first sender.
FrameSender make_frame_channel();

// The outcome of a send into the input channel. The buffer took its place in
// line when the ticket was made; the ticket only tells when it got into the
// channel.
class SendTicket {
public:
    // True once the buffer is in the channel, false when the receiver was
    // released first. Waits while the channel is full.
    boost::asio::awaitable<bool> accepted() const;

private:
    friend class InputSender;
    friend struct detail::InputChannel;
    explicit SendTicket(bool result) : result_(result) {}
    explicit SendTicket(std::shared_ptr<detail::PendingSend> pending) : pending_(std::move(pending)) {}

    std::optional<bool> result_;
    std::shared_ptr<detail::PendingSend> pending_;
};

class InputSender {
public:
    InputSender() = default;  // not connected to any channel: every send fails

    // Puts the buffer in line at once, without waiting: buffers enter the
    // channel in the order of their enqueue() calls. The ticket tells when it
    // got in. Callers that must keep an order between several senders call
    // this under their own lock and await the ticket after releasing it.
    SendTicket enqueue(Bytes buffer) const;

    // enqueue() and wait for the outcome: true when the buffer got into the
    // channel, false at once when the receiver is gone.
    boost::asio::awaitable<bool> send(Bytes buffer) const;

private:
    friend std::pair<InputSender, InputReceiver> make_input_channel();
    explicit InputSender(std::shared_ptr<detail::InputSenderLife> life);

    std::shared_ptr<detail::InputSenderLife> life_;
};

class InputReceiver {
public:
    InputReceiver() = default;  // closed
    InputReceiver(InputReceiver&& other) noexcept = default;
    InputReceiver& operator=(InputReceiver&& other) noexcept;
    ~InputReceiver();

    // The next buffer, in the order the sends were enqueued; nothing when no
    // sender is left and the channel is empty.
    boost::asio::awaitable<std::optional<Bytes>> recv();

    // The next buffer if one is there now; never waits.
    std::optional<Bytes> try_recv();

    // Gives `notice` once recv() would not wait: a buffer is there or no sender is left.
    // Takes nothing. Lets a receiver that may wait long keep nothing pending meanwhile.
    // Replaces an earlier notice; dropped when the receiver is released first.
    void notify_when_ready(ReadyNotice notice);

private:
    friend std::pair<InputSender, InputReceiver> make_input_channel();
    explicit InputReceiver(std::shared_ptr<detail::InputChannel> channel);
    void release() noexcept;

    std::shared_ptr<detail::InputChannel> channel_;
};

// A new input channel: its first sender and its one receiver.
std::pair<InputSender, InputReceiver> make_input_channel();

}  // namespace ostrivo::session
