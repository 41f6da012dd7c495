#include "session/channels.hpp"

#include "session/parked_wait.hpp"

#include <boost/asio/post.hpp>
#include <boost/container/deque.hpp>

#include <algorithm>
#include <array>
#include <mutex>

namespace ostrivo::session {
namespace detail {

using WaitPtr = std::shared_ptr<ParkedWait>;

struct FrameChannel {
    // A buffer stays in its slot only until every receiver that will take it has, so
    // that a frame's memory goes back to the allocator, for the frames that follow, as
    // soon as the slowest viewer has it.
    struct Slot {
        FrameBuffer frame;
        std::size_t takers = 0;  // receivers that have yet to take `frame`
    };
    using Ring = std::array<Slot, frame_channel_capacity>;

    Slot& slot(std::uint64_t sequence) { return (*ring)[sequence % frame_channel_capacity]; }
    // The oldest sequence number still in the ring.
    std::uint64_t oldest() const { return next > frame_channel_capacity ? next - frame_channel_capacity : 0; }

    std::mutex mutex;
    std::unique_ptr<Ring> ring;  // only while there are receivers: an unviewed session holds none
    std::uint64_t next = 0;  // sequence number of the next buffer sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<WaitPtr> waiting;  // receivers that have taken everything

    std::vector<WaitPtr> take_waiting() {
        std::vector<WaitPtr> woken;
        woken.swap(waiting);
        return woken;
    }
};

// Shared by all copies of one FrameSender; the last copy closes the channel.
struct FrameSenderLife {
    explicit FrameSenderLife(std::shared_ptr<FrameChannel> c) : channel(std::move(c)) {}
    FrameSenderLife(const FrameSenderLife&) = delete;
    FrameSenderLife& operator=(const FrameSenderLife&) = delete;

    ~FrameSenderLife() {
        std::vector<WaitPtr> woken;
        {
            std::lock_guard lock(channel->mutex);
            channel->closed = true;
            woken = channel->take_waiting();
        }
        for (auto& wait : woken) wait->wake();
    }

    const std::shared_ptr<FrameChannel> channel;
};

// A send that found the input channel full: its buffer waits in line, and
// whoever awaits its ticket waits for the outcome.
struct PendingSend {
    std::mutex mutex;
    std::optional<bool> result;
    WaitPtr waiting;

    void resolve(bool accepted) {
        WaitPtr woken;
        {
            std::lock_guard lock(mutex);
            result = accepted;
            woken = std::move(waiting);
        }
        if (woken) woken->wake();
    }
};

struct InputChannel {
    struct Queued {
        Bytes buffer;
        std::shared_ptr<PendingSend> pending;  // set while the buffer waits for room
    };

    // Unlike std::deque, these allocate nothing until the first buffer arrives.
    template <class T>
    using Queue = boost::container::deque<T>;
    struct Queues {
        Queue<Bytes> buffers;         // at most input_channel_capacity
        Queue<Queued> waiting_sends;  // only while `buffers` is full
    };

    bool has_buffers() const { return queues && !queues->buffers.empty(); }
    Queues& made_queues() {
        if (!queues) queues = std::make_unique<Queues>();
        return *queues;
    }
    // Takes what waits for the channel to become ready for the receiver: a suspended
    // recv (into `woken`) and a notice (returned).
    ReadyNotice take_waiting_receiver(WaitPtr& woken) {
        woken = std::move(waiting_receiver);
        return std::exchange(ready_notice, {});
    }

    std::mutex mutex;
    std::unique_ptr<Queues> queues;  // made with the first buffer: an idle agent's channel holds none
    WaitPtr waiting_receiver;
    ReadyNotice ready_notice;
    bool receiver_gone = false;
    bool senders_gone = false;
};

struct InputSenderLife {
    explicit InputSenderLife(std::shared_ptr<InputChannel> c) : channel(std::move(c)) {}
    InputSenderLife(const InputSenderLife&) = delete;
    InputSenderLife& operator=(const InputSenderLife&) = delete;

    ~InputSenderLife() {
        WaitPtr woken;
        ReadyNotice notice;
        {
            std::lock_guard lock(channel->mutex);
            channel->senders_gone = true;
            notice = channel->take_waiting_receiver(woken);
        }
        if (woken) woken->wake();
        notice.give();
    }

    const std::shared_ptr<InputChannel> channel;
};

}  // namespace detail

// --- frame channel ---------------------------------------------------------

FrameSender make_frame_channel() {
    return FrameSender(
        std::make_shared<detail::FrameSenderLife>(std::make_shared<detail::FrameChannel>()));
}

FrameSender::FrameSender(std::shared_ptr<detail::FrameSenderLife> life) : life_(std::move(life)) {}

void FrameSender::send(FrameBuffer frame) const noexcept {
    if (!life_) return;
    auto& channel = *life_->channel;
    std::vector<detail::WaitPtr> woken;
    {
        std::lock_guard lock(channel.mutex);
        if (channel.receivers == 0) return;
        // Every receiver now subscribed takes this buffer or lags past it. The
        // overwritten buffer is released after unlocking.
        auto& slot = channel.slot(channel.next);
        frame.swap(slot.frame);
        slot.takers = channel.receivers;
        ++channel.next;
        woken = channel.take_waiting();
    }
    detail::wake_all(woken);
}

FrameReceiver FrameSender::subscribe() const {
    if (!life_) return FrameReceiver();
    auto& channel = life_->channel;
    std::lock_guard lock(channel->mutex);
    if (!channel->ring) channel->ring = std::make_unique<detail::FrameChannel::Ring>();
    ++channel->receivers;
    return FrameReceiver(channel, channel->next);
}

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameChannel> channel, std::uint64_t cursor)
    : channel_(std::move(channel)), cursor_(cursor) {}

FrameReceiver::FrameReceiver(FrameReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), cursor_(other.cursor_) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        cursor_ = other.cursor_;
    }
    return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() noexcept {
    if (!channel_) return;
    std::unique_ptr<detail::FrameChannel::Ring> dropped;
    std::array<FrameBuffer, frame_channel_capacity> untaken;  // released after unlocking
    std::size_t untaken_count = 0;
    {
        auto& channel = *channel_;
        std::lock_guard lock(channel.mutex);
        // Without receivers nothing would ever take the buffers held.
        if (--channel.receivers == 0) {
            dropped = std::move(channel.ring);
        } else {
            // This receiver will not take what it has not yet taken.
            for (auto sequence = std::max(cursor_, channel.oldest()); sequence < channel.next; ++sequence) {
                auto& slot = channel.slot(sequence);
                if (--slot.takers == 0) untaken[untaken_count++] = std::move(slot.frame);
            }
        }
    }
    channel_.reset();
}

boost::asio::awaitable<FrameEvent> FrameReceiver::recv() {
    if (!channel_) co_return FrameEvent{};
    auto& channel = *channel_;
    for (;;) {
        {
            std::lock_guard lock(channel.mutex);
            if (channel.next - cursor_ > frame_channel_capacity) {
                const std::uint64_t oldest = channel.oldest();
                FrameEvent lagged{.kind = FrameEvent::Kind::lagged, .skipped = oldest - cursor_};
                cursor_ = oldest;
                co_return lagged;
            }
            if (cursor_ < channel.next) {
                auto& slot = channel.slot(cursor_++);
                // The last taker takes the slot's reference with it.
                FrameEvent event{.kind = FrameEvent::Kind::frame,
                                 .frame = --slot.takers == 0 ? std::move(slot.frame) : slot.frame};
                co_return event;
            }
            if (channel.closed) co_return FrameEvent{};
        }
        co_await detail::suspend([&](const detail::WaitPtr& wait) {
            std::lock_guard lock(channel.mutex);
            if (cursor_ != channel.next || channel.closed) return false;
            std::erase_if(channel.waiting, [](const auto& w) { return w->done(); });
            channel.waiting.push_back(wait);
            return true;
        });
    }
}

// --- input channel ---------------------------------------------------------

std::pair<InputSender, InputReceiver> make_input_channel() {
    auto channel = std::make_shared<detail::InputChannel>();
    return {InputSender(std::make_shared<detail::InputSenderLife>(channel)), InputReceiver(channel)};
}

InputSender::InputSender(std::shared_ptr<detail::InputSenderLife> life) : life_(std::move(life)) {}

SendTicket InputSender::enqueue(Bytes buffer) const {
    if (!life_) return SendTicket(false);
    auto& channel = *life_->channel;
    detail::WaitPtr woken;
    ReadyNotice notice;
    {
        std::lock_guard lock(channel.mutex);
        if (channel.receiver_gone) return SendTicket(false);
        auto& queues = channel.made_queues();
        if (queues.waiting_sends.empty() && queues.buffers.size() < input_channel_capacity) {
            queues.buffers.push_back(std::move(buffer));
            notice = channel.take_waiting_receiver(woken);
        } else {
            auto pending = std::make_shared<detail::PendingSend>();
            queues.waiting_sends.push_back({std::move(buffer), pending});
            return SendTicket(std::move(pending));
        }
    }
    if (woken) woken->wake();
    notice.give();
    return SendTicket(true);
}

boost::asio::awaitable<bool> InputSender::send(Bytes buffer) const {
    const SendTicket ticket = enqueue(std::move(buffer));
    co_return co_await ticket.accepted();
}

boost::asio::awaitable<bool> SendTicket::accepted() const {
    if (result_) co_return *result_;
    auto& pending = *pending_;
    for (;;) {
        {
            std::lock_guard lock(pending.mutex);
            if (pending.result) co_return *pending.result;
        }
        co_await detail::suspend([&](const detail::WaitPtr& wait) {
            std::lock_guard lock(pending.mutex);
            if (pending.result) return false;
            pending.waiting = wait;
            return true;
        });
    }
}

InputReceiver::InputReceiver(std::shared_ptr<detail::InputChannel> channel)
    : channel_(std::move(channel)) {}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

InputReceiver::~InputReceiver() { release(); }

void InputReceiver::release() noexcept {
    if (!channel_) return;
    std::unique_ptr<detail::InputChannel::Queues> dropped;
    detail::WaitPtr stale;
    ReadyNotice withdrawn;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_gone = true;
        dropped = std::move(channel_->queues);
        withdrawn = channel_->take_waiting_receiver(stale);
    }
    if (dropped)
        for (auto& send : dropped->waiting_sends) send.pending->resolve(false);
    channel_.reset();
}

namespace {

// Takes the first buffer, letting the first waiting send into the room it
// leaves. `admitted` is that send, to be told after unlocking.
std::optional<Bytes> take_locked(detail::InputChannel& channel,
                                 std::shared_ptr<detail::PendingSend>& admitted) {
    if (!channel.has_buffers()) return std::nullopt;
    auto& queues = *channel.queues;
    std::optional<Bytes> taken = std::move(queues.buffers.front());
    queues.buffers.pop_front();
    if (!queues.waiting_sends.empty()) {
        auto& first = queues.waiting_sends.front();
        queues.buffers.push_back(std::move(first.buffer));
        admitted = std::move(first.pending);
        queues.waiting_sends.pop_front();
    }
    return taken;
}

}  // namespace

std::optional<Bytes> InputReceiver::try_recv() {
    if (!channel_) return std::nullopt;
    std::shared_ptr<detail::PendingSend> admitted;
    std::optional<Bytes> taken;
    {
        std::lock_guard lock(channel_->mutex);
        taken = take_locked(*channel_, admitted);
    }
    if (admitted) admitted->resolve(true);
    return taken;
}

namespace {

// Parks `wait` as the receiver's unless there is something to take or nobody left to send.
auto park_receiver(detail::InputChannel& channel) {
    return [&channel](const detail::WaitPtr& wait) {
        std::lock_guard lock(channel.mutex);
        if (channel.has_buffers() || channel.senders_gone) return false;
        channel.waiting_receiver = wait;
        return true;
    };
}

}  // namespace

boost::asio::awaitable<std::optional<Bytes>> InputReceiver::recv() {
    if (!channel_) co_return std::nullopt;
    auto& channel = *channel_;
    for (;;) {
        if (auto taken = try_recv()) co_return std::move(taken);
        {
            std::lock_guard lock(channel.mutex);
            if (!channel.has_buffers() && channel.senders_gone) co_return std::nullopt;
        }
        co_await detail::suspend(park_receiver(channel));
    }
}

void InputReceiver::notify_when_ready(ReadyNotice notice) {
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->has_buffers() && !channel_->senders_gone) {
            channel_->ready_notice = std::move(notice);
            return;
        }
    }
    notice.give();
}

}  // namespace ostrivo::session
