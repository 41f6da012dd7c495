/*
 * Drives the two channels between coroutines: frames, which go to each subscribed receiver through
 * a ring of sixteen places and may be skipped, and input, which goes to one receiver through a
 * bounded queue where later sends wait in line. An end is dropped by assigning a
 * default-constructed one over it, which is how the tests close a channel. Coroutines make
 * progress only while a test runs their io_context, so checks placed between a send and the next
 * poll see the state before any waiter has resumed. The last tests run the context on several
 * threads.
 */
#include "session/channels.hpp"

#include "run_coroutine.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace ostrivo::session {
namespace {

using boost::asio::awaitable;
using testing_support::run_to_completion;

// A one-byte buffer whose value lets a test tell which frame arrived.
FrameBuffer frame(std::uint8_t tag) { return std::make_shared<const FrameBytes>(FrameBytes{tag}); }

// An event without a frame gives 0xff, so a wrong kind shows up as failed expectations rather than
// a null dereference that would end the whole run.
std::uint8_t tag_of(const FrameEvent& event) {
    EXPECT_EQ(event.kind, FrameEvent::Kind::frame);
    return event.frame ? event.frame->at(0) : 0xff;
}

class FrameChannelTest : public testing::Test {
protected:
    FrameEvent next(FrameReceiver& receiver) { return run_to_completion(context, receiver.recv()); }

    boost::asio::io_context context;
    // The only sender until a test copies it, so overwriting it closes the channel.
    FrameSender sender = make_frame_channel();
};

TEST_F(FrameChannelTest, ReceiversSeeOnlyWhatIsSentAfterTheySubscribed) {
    sender.send(frame(1));  // nobody subscribed: lost
    auto early = sender.subscribe();
    sender.send(frame(2));
    auto late = sender.subscribe();
    sender.send(frame(3));

    EXPECT_EQ(tag_of(next(early)), 2);
    EXPECT_EQ(tag_of(next(early)), 3);
    EXPECT_EQ(tag_of(next(late)), 3);
}

TEST_F(FrameChannelTest, EveryReceiverGetsTheSameBufferWithoutCopies) {
    auto first = sender.subscribe();
    auto second = sender.subscribe();
    // Comparing addresses rather than contents is what proves that both receivers share one
    // buffer.
    const auto sent = frame(7);
    sender.send(sent);
    EXPECT_EQ(next(first).frame.get(), sent.get());
    EXPECT_EQ(next(second).frame.get(), sent.get());
}

struct LagCase {
    int sent;               // buffers sent before the receiver takes any
    std::uint64_t skipped;  // 0: no lag reported

    friend void PrintTo(const LagCase& c, std::ostream* out) { *out << c.sent << " sent"; }
};

class FrameLag : public FrameChannelTest, public testing::WithParamInterface<LagCase> {};

// With 17 sent, frame 0 has been overwritten: the receiver hears of 1 skipped and goes on with
// frame 1. With 40 sent it hears of 24 and then takes 24 to 39, the sixteen still in the ring.
TEST_P(FrameLag, ReceiverMoreThanSixteenBehindIsToldOnceAndGoesOnWithTheOldestHeld) {
    const auto& c = GetParam();
    auto receiver = sender.subscribe();
    for (int i = 0; i < c.sent; ++i) sender.send(frame(static_cast<std::uint8_t>(i)));

    int expected = 0;
    if (c.skipped != 0) {
        const auto event = next(receiver);
        ASSERT_EQ(event.kind, FrameEvent::Kind::lagged);
        EXPECT_EQ(event.skipped, c.skipped);
        expected = static_cast<int>(c.skipped);
    }
    for (; expected < c.sent; ++expected) EXPECT_EQ(tag_of(next(receiver)), expected);
    // Closing only now makes the next event a check that nothing was left over: a surplus frame or
    // a second lag report would come before closed.
    sender = FrameSender();
    EXPECT_EQ(next(receiver).kind, FrameEvent::Kind::closed);
}

// 16 and 17 lie on either side of the ring's size.
INSTANTIATE_TEST_SUITE_P(Backlogs, FrameLag,
                         testing::Values(LagCase{1, 0}, LagCase{16, 0}, LagCase{17, 1},
                                         LagCase{40, 24}));

// The ring lets go of a buffer as soon as every receiver that was subscribed when it
// was sent has taken it or gone, so a frame's memory is not held until it is overwritten.
TEST_F(FrameChannelTest, BufferIsLetGoOnceEveryReceiverHasTakenItOrGone) {
    auto taker = sender.subscribe();
    auto slow = sender.subscribe();
    std::optional<FrameReceiver> leaver = sender.subscribe();
    auto sent = frame(1);
    // The weak pointer watches the buffer without keeping it alive, and the send below moves the
    // test's own reference away, so expiry depends on the channel alone.
    const std::weak_ptr<const FrameBytes> held = sent;
    sender.send(std::move(sent));
    auto late = sender.subscribe();  // not a taker of what was sent before

    EXPECT_EQ(tag_of(next(taker)), 1);
    EXPECT_FALSE(held.expired()) << "two receivers have yet to take it";
    // Leaving counts as taking: the frame now waits for slow only.
    leaver.reset();
    EXPECT_FALSE(held.expired()) << "one receiver has yet to take it";
    EXPECT_EQ(tag_of(next(slow)), 1);
    EXPECT_TRUE(held.expired());

    // The late receiver gets frame 2 first, although frame 1 had been sent while the channel was
    // already open.
    sender.send(frame(2));
    EXPECT_EQ(tag_of(next(late)), 2);
}

TEST_F(FrameChannelTest, LaggingReceiverHoldsOnlyTheBuffersStillInTheRing) {
    auto prompt = sender.subscribe();
    auto lagging = sender.subscribe();
    std::vector<std::weak_ptr<const FrameBytes>> sent;
    for (int i = 0; i < 20; ++i) {
        auto buffer = frame(static_cast<std::uint8_t>(i));
        sent.push_back(buffer);
        sender.send(std::move(buffer));
        // The prompt receiver takes each frame at once, so whatever stays alive is held for the
        // lagging one.
        EXPECT_EQ(tag_of(next(prompt)), i);
    }
    const auto still_held = [&] {
        std::vector<int> held;
        for (int i = 0; i < 20; ++i)
            if (!sent[i].expired()) held.push_back(i);
        return held;
    };
    // Twenty frames went through sixteen places, so 0 to 3 were overwritten and released although
    // the lagging receiver never took them.
    EXPECT_EQ(still_held(), (std::vector{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));

    ASSERT_EQ(next(lagging).kind, FrameEvent::Kind::lagged);
    EXPECT_EQ(tag_of(next(lagging)), 4);
    // The lag report itself used up no frame; taking frame 4 released it and left 5 as the oldest.
    EXPECT_EQ(still_held().front(), 5);

    lagging = FrameReceiver();  // gone without taking the rest
    EXPECT_TRUE(still_held().empty());
}

TEST_F(FrameChannelTest, ClosesWhenTheLastSenderCopyGoesAfterWhatIsLeftIsTaken) {
    auto receiver = sender.subscribe();
    FrameSender copy = sender;
    sender.send(frame(1));
    // The copy still keeps the channel open, so its frame 2 is delivered as well.
    sender = FrameSender();
    copy.send(frame(2));
    copy = FrameSender();

    EXPECT_EQ(tag_of(next(receiver)), 1);
    EXPECT_EQ(tag_of(next(receiver)), 2);
    EXPECT_EQ(next(receiver).kind, FrameEvent::Kind::closed);
    // Closed is a lasting state: asking again gives the same answer instead of waiting.
    EXPECT_EQ(next(receiver).kind, FrameEvent::Kind::closed);
}

TEST_F(FrameChannelTest, WaitingReceiverIsWokenBySendAndByClose) {
    auto receiver = sender.subscribe();
    std::vector<FrameEvent::Kind> seen;
    boost::asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
            for (;;) {
                auto event = co_await receiver.recv();
                seen.push_back(event.kind);
                if (event.kind == FrameEvent::Kind::closed) co_return;
            }
        },
        boost::asio::detached);
    // Runs the coroutine up to its first recv, where it parks because nothing has been sent.
    context.poll();
    EXPECT_TRUE(seen.empty());

    // The send comes from a thread that does not run the context. Joining it first means the frame
    // is already in the channel when the poll resumes the coroutine.
    std::thread([&] { sender.send(frame(1)); }).join();
    context.restart();
    context.poll();
    std::thread([&] { sender = FrameSender(); }).join();
    context.restart();
    context.run();  // returns only once the receiving coroutine has ended
    EXPECT_EQ(seen, (std::vector{FrameEvent::Kind::frame, FrameEvent::Kind::closed}));
}

TEST_F(FrameChannelTest, CancelledRecvTakesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto receiver = sender.subscribe();
    const auto timed_out = run_to_completion(context, [&]() -> awaitable<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(1));
        // The operator waits for whichever finishes first and cancels the other. Index 1 is the
        // timer, so the recv was cancelled while still waiting.
        auto result = co_await (receiver.recv() || timer.async_wait(boost::asio::use_awaitable));
        co_return result.index() == 1;
    }());
    EXPECT_TRUE(timed_out);
    sender.send(frame(9));
    // The frame reaches a fresh recv, so the cancelled one left no waiter behind that could
    // swallow it.
    EXPECT_EQ(tag_of(next(receiver)), 9);
}

TEST_F(FrameChannelTest, BuffersAreReleasedWithTheLastReceiver) {
    auto receiver = std::make_unique<FrameReceiver>(sender.subscribe());
    auto sent = frame(1);
    const std::weak_ptr<const FrameBytes> watch = sent;
    sender.send(std::move(sent));
    EXPECT_FALSE(watch.expired());
    // The sender is still alive here, so the release comes from the receiver's going and not from
    // the channel closing.
    receiver.reset();
    EXPECT_TRUE(watch.expired());

    // A later receiver gets a channel that works as before.
    auto later = sender.subscribe();
    sender.send(frame(2));
    EXPECT_EQ(tag_of(next(later)), 2);
}

class InputChannelTest : public testing::Test {
protected:
    boost::asio::io_context context;
    std::pair<InputSender, InputReceiver> channel = make_input_channel();
    // References into the pair, so assigning an empty end to one of these drops the real end held
    // by the fixture.
    InputSender& sender = channel.first;
    InputReceiver& receiver = channel.second;

    // Runs what is ready on the context, notices included.
    void settle() {
        // A context that ran out of work is stopped, and poll would return at once without this.
        context.restart();
        context.poll();
    }
};

TEST_F(InputChannelTest, FullChannelKeepsLaterSendsInLineUntilThereIsRoom) {
    for (std::size_t i = 0; i < input_channel_capacity; ++i) {
        EXPECT_TRUE(run_to_completion(context, sender.send(Bytes{static_cast<std::uint8_t>(i)})));
    }
    // The channel is full: these wait, in the order they were enqueued.
    auto first_waiting = sender.enqueue(Bytes{100});
    // The temporary sender is gone after this line, but its buffer keeps its place in the line.
    auto second_waiting = InputSender(sender).enqueue(Bytes{101});
    bool first_done = false;
    boost::asio::co_spawn(
        context, [&]() -> awaitable<void> { first_done = co_await first_waiting.accepted(); },
        boost::asio::detached);
    context.poll();
    EXPECT_FALSE(first_done);

    // Taking buffer 0 frees one place, which goes to 100. The waiting coroutine learns of it only
    // when the context is polled again.
    EXPECT_EQ(receiver.try_recv(), Bytes{0});
    context.restart();
    context.poll();
    EXPECT_TRUE(first_done);

    for (std::size_t i = 1; i < input_channel_capacity; ++i) {
        EXPECT_EQ(run_to_completion(context, receiver.recv()), Bytes{static_cast<std::uint8_t>(i)});
    }
    // 100 comes before 101, the order of enqueueing, even though the wait for 101 has not been
    // started yet.
    EXPECT_EQ(receiver.try_recv(), Bytes{100});
    EXPECT_TRUE(run_to_completion(context, second_waiting.accepted()));
    EXPECT_EQ(receiver.try_recv(), Bytes{101});
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST_F(InputChannelTest, SendsFailOnceTheReceiverIsGoneIncludingThoseWaiting) {
    // The results are dropped on purpose of filling the queue only; a buffer is enqueued whether
    // or not its acceptance is awaited.
    for (std::size_t i = 0; i < input_channel_capacity; ++i) sender.enqueue(Bytes{1});
    auto waiting = sender.enqueue(Bytes{2});
    receiver = InputReceiver();
    // A send that was still in line is told false rather than left waiting for room that can no
    // longer appear.
    EXPECT_FALSE(run_to_completion(context, waiting.accepted()));
    EXPECT_FALSE(run_to_completion(context, sender.send(Bytes{3})));
}

TEST_F(InputChannelTest, ClosesForTheReceiverWhenEverySenderIsGoneAfterItDrains) {
    InputSender copy = sender;
    run_to_completion(context, copy.send(Bytes{1}));
    sender = InputSender();
    EXPECT_EQ(run_to_completion(context, receiver.recv()), Bytes{1});

    // Two levels keep two answers apart: the outer one says whether recv has returned, the inner
    // one is empty when the channel has closed.
    std::optional<std::optional<Bytes>> result;
    boost::asio::co_spawn(
        context, [&]() -> awaitable<void> { result = co_await receiver.recv(); }, boost::asio::detached);
    context.restart();
    context.poll();
    EXPECT_FALSE(result.has_value());  // still a sender: the receiver waits
    // Dropping the last sender on another thread must wake the receiver parked on this context.
    std::thread([&] { copy = InputSender(); }).join();
    context.restart();
    context.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

TEST_F(InputChannelTest, AbandonedWaitForASendKeepsItsPlace) {
    for (std::size_t i = 0; i < input_channel_capacity; ++i) sender.enqueue(Bytes{1});
    boost::asio::cancellation_signal cancel;
    bool finished = false;
    // The queue is full, so this send waits in line with one byte of value 2.
    boost::asio::co_spawn(
        context, [&]() -> awaitable<void> { co_await sender.send(Bytes(1, 2)); },
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
    context.poll();
    EXPECT_FALSE(finished);
    // This ends the coroutine that waits, not the send: the buffer was already in line and is
    // still delivered below, ahead of the 3 enqueued afterwards.
    cancel.emit(boost::asio::cancellation_type::terminal);
    context.restart();
    context.poll();
    EXPECT_TRUE(finished);

    sender.enqueue(Bytes{3});
    for (std::size_t i = 0; i < input_channel_capacity; ++i) EXPECT_EQ(receiver.try_recv(), Bytes{1});
    EXPECT_EQ(receiver.try_recv(), Bytes{2});
    EXPECT_EQ(receiver.try_recv(), Bytes{3});
}

// Stands for the agent connection that waits for its first input.
struct NoticeOwner {
    std::vector<std::thread::id> given_on;
    // Records the thread it runs on, so the list gives both how often notice was given and where.
    static void notify(std::shared_ptr<NoticeOwner> owner) { owner->given_on.push_back(std::this_thread::get_id()); }
};

TEST_F(InputChannelTest, ReadyNoticeIsCarriedOutOnTheOwnersContextOnceRecvWouldNotWaitAndTakesNothing) {
    auto owner = std::make_shared<NoticeOwner>();
    // Builds a new notice for each registration, since one registration gives at most one notice.
    const auto notice = [&] {
        return ReadyNotice::to<NoticeOwner, &NoticeOwner::notify>(owner, context.get_executor());
    };
    const auto here = std::this_thread::get_id();

    // Empty: a send from another thread gives it, once, and it runs on the owner's context;
    // the buffer stays for recv.
    receiver.notify_when_ready(notice());
    settle();
    EXPECT_TRUE(owner->given_on.empty());
    std::thread([&] {
        sender.enqueue(Bytes{1});
        sender.enqueue(Bytes{2});
    }).join();
    // The sending thread has finished and nothing is recorded: the notice was handed to the
    // owner's executor, not run inside enqueue.
    EXPECT_TRUE(owner->given_on.empty());
    settle();
    // Two buffers were sent but one notice was given, on the thread that polls the context.
    EXPECT_EQ(owner->given_on, std::vector{here});
    EXPECT_EQ(receiver.try_recv(), Bytes{1});

    // Already ready: given at once.
    receiver.notify_when_ready(notice());
    settle();
    EXPECT_EQ(owner->given_on, (std::vector{here, here}));
    EXPECT_EQ(receiver.try_recv(), Bytes{2});

    // The last sender going gives it too; a receiver without a channel gives it at once.
    receiver.notify_when_ready(notice());
    sender = InputSender();
    settle();
    EXPECT_EQ(owner->given_on.size(), 3u);
    InputReceiver closed;
    closed.notify_when_ready(notice());
    settle();
    EXPECT_EQ(owner->given_on.size(), 4u);
}

TEST_F(InputChannelTest, ReadyNoticeKeepsItsOwnerOnlyWeaklyAndGoesWithTheReceiver) {
    // An owner gone before the notice is carried out is told nothing, and nothing kept it alive.
    auto owner = std::make_shared<NoticeOwner>();
    const std::weak_ptr<NoticeOwner> watched = owner;
    receiver.notify_when_ready(ReadyNotice::to<NoticeOwner, &NoticeOwner::notify>(owner, context.get_executor()));
    sender.enqueue(Bytes{1});
    owner.reset();
    // The notice is already under way but not yet carried out, and still it does not hold the
    // owner.
    EXPECT_TRUE(watched.expired());
    settle();

    // A receiver released first takes its notice along: a later send gives nothing.
    auto [sender2, receiver2] = make_input_channel();
    auto owner2 = std::make_shared<NoticeOwner>();
    receiver2.notify_when_ready(ReadyNotice::to<NoticeOwner, &NoticeOwner::notify>(owner2, context.get_executor()));
    receiver2 = InputReceiver();
    EXPECT_FALSE(run_to_completion(context, sender2.send(Bytes{1})));
    settle();
    EXPECT_TRUE(owner2->given_on.empty());
    // Only the test's own pointer is left, so the dropped notice kept no reference.
    EXPECT_EQ(owner2.use_count(), 1);
}

TEST(ChannelTeardown, DestroyingTheContextWithParkedCoroutinesLeaksNothing) {
    // Run under AddressSanitizer: the suspended coroutines hold the very
    // receivers and senders whose channels hold them.
    auto frames = make_frame_channel();
    auto [input, input_rx] = make_input_channel();
    for (std::size_t i = 0; i < input_channel_capacity; ++i) input.enqueue(Bytes{1});
    {
        // The inner scope destroys the context while all three coroutines are suspended, which
        // destroys their frames and the channel ends they hold.
        boost::asio::io_context context;
        boost::asio::co_spawn(
            context,
            [receiver = frames.subscribe()]() mutable -> awaitable<void> { co_await receiver.recv(); },
            boost::asio::detached);
        // The queue was filled above, so this send parks too.
        boost::asio::co_spawn(
            context, [input]() -> awaitable<void> { co_await input.send(Bytes(1, 2)); },
            boost::asio::detached);
        // Holds both ends of its own channel, so the recv can neither get a buffer nor see the
        // channel close.
        boost::asio::co_spawn(
            context,
            [receiver = make_input_channel()]() mutable -> awaitable<void> {
                co_await receiver.second.recv();
            },
            boost::asio::detached);
        context.poll();
    }
    // The channels outlive the context and still work.
    frames.send(frame(1));
    EXPECT_EQ(input_rx.try_recv(), Bytes{1});
}

TEST(ChannelConcurrency, SendersOnManyThreadsKeepEachSendersOrder) {
    auto [sender, receiver] = make_input_channel();
    constexpr int producers = 4;
    static constexpr int per_producer = 500;
    boost::asio::io_context context;
    for (int p = 0; p < producers; ++p) {
        boost::asio::co_spawn(
            context,
            [input = sender, p]() -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    // Byte 0 names the producer, bytes 1 and 2 its running number, high byte
                    // first: 300 is sent as 1 and 44.
                    Bytes numbered(3);
                    numbered[0] = static_cast<std::uint8_t>(p);
                    numbered[1] = static_cast<std::uint8_t>(i >> 8);
                    numbered[2] = static_cast<std::uint8_t>(i);
                    // Awaiting acceptance holds a producer back while the queue is full, so the
                    // reader and the producers must run at the same time.
                    co_await input.send(std::move(numbered));
                }
            },
            boost::asio::detached);
    }
    // Each coroutine has its own copy. Without dropping this one the channel would stay open and
    // the reading loop below would never end.
    sender = InputSender();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { context.run(); });

    // The reader has its own context on the test's thread, so buffers cross between contexts as
    // well as threads.
    boost::asio::io_context reader_context;
    std::vector<int> next(producers, 0);
    int total = 0;
    run_to_completion(reader_context, [&]() -> awaitable<void> {
        while (auto buffer = co_await receiver.recv()) {
            const int p = (*buffer)[0];
            // Order is checked per producer; how the producers interleave is left open.
            EXPECT_EQ(((*buffer)[1] << 8) | (*buffer)[2], next[p]++);
            ++total;
        }
    }());
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(total, producers * per_producer);
}

TEST(ChannelConcurrency, FramesFanOutToReceiversOnOtherThreads) {
    auto sender = make_frame_channel();
    constexpr int receivers = 3;
    static constexpr int frames = 2000;
    boost::asio::io_context context;
    std::atomic<int> in_order_or_lagged{0};
    for (int r = 0; r < receivers; ++r) {
        // The subscription is made here, before the first send, so each receiver can count from 0.
        boost::asio::co_spawn(
            context,
            [receiver = sender.subscribe(), &in_order_or_lagged]() mutable -> awaitable<void> {
                int expected = 0;
                for (;;) {
                    auto event = co_await receiver.recv();
                    if (event.kind == FrameEvent::Kind::closed) break;
                    if (event.kind == FrameEvent::Kind::lagged) {
                        // A lag moves the expected number on: if 5 was due and 3 were skipped, the
                        // next frame must be 8.
                        expected += static_cast<int>(event.skipped);
                        continue;
                    }
                    const int got = (*event.frame)[0] << 8 | (*event.frame)[1];
                    EXPECT_EQ(got, expected);
                    expected = got + 1;
                }
                // Holds only if delivered and skipped frames together account for all 2000, the
                // last ones included.
                EXPECT_EQ(expected, frames);
                ++in_order_or_lagged;
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { context.run(); });
    for (int i = 0; i < frames; ++i) {
        // The number takes two bytes, high first: 1999 is sent as 7 and 207.
        sender.send(std::make_shared<const FrameBytes>(
            FrameBytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    // Closes the channel, which lets the coroutines finish and the joins below return.
    sender = FrameSender();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(in_order_or_lagged.load(), receivers);
}

}  // namespace
}  // namespace ostrivo::session
