#include "relay_run.hpp"

#include "connections.hpp"
#include "latency.hpp"
#include "messages.hpp"
#include "process_usage.hpp"
#include "run_to_end.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stamp and arrival both come from this steady clock within one process, so their difference is a
// latency that needs no clock synchronisation.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

ByteView message_bytes(const beast::flat_buffer& buffer) {
    return {static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size()};
}

// Expects a rate above zero: 1000 per second gives 1,000,000 ns. A frame rate of 0 means no
// pacing, and measure() does not pass it on to here.
Clock::duration period_of(double per_second) {
    return std::chrono::nanoseconds(std::llround(1e9 / per_second));
}

struct Agent;

struct Viewer {
    Viewer(Agent& agent, asio::any_io_executor strand) : agent(agent), strand(std::move(strand)) {}

    Agent& agent;
    asio::any_io_executor strand;  // the viewer's coroutines run here
    std::unique_ptr<WsStream> socket;
    std::atomic<std::int64_t> progress{0};    // sequence after the newest frame taken
    std::atomic<std::int64_t> input_sent{0};  // mouse events written

    // Written by the viewer's coroutines, read once they have ended.
    LatencySamples frame_latency;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    std::int64_t unexpected = 0;  // messages that are not stamped frames
    std::string failure;
};

// One agent connection with its viewers. connect_viewers fills `viewers` before any sender starts
// and the list stays unchanged afterwards, so slowest_progress can walk it without a lock.
struct Agent {
    explicit Agent(asio::any_io_executor strand) : strand(strand), wake(strand) {}

    // Without viewers the result is INT64_MAX, so nothing holds the agent back.
    std::int64_t slowest_progress() const {
        std::int64_t slowest = INT64_MAX;
        for (const auto& viewer : viewers) slowest = std::min(slowest, viewer->progress.load());
        return slowest;
    }

    // Called by a viewer that took a frame: wakes the agent if it waits for room
    // in its window.
    void notify_progress() {
        // The plain load keeps the usual case cheap; the exchange lets just one of several viewers
        // post the wake-up. The cancel goes through the strand because the agent's coroutine uses
        // the timer there, and a timer may not be used from two threads at once.
        if (waiting.load() && waiting.exchange(false)) asio::post(strand, [this] { wake.cancel(); });
    }

    asio::any_io_executor strand;  // the agent's coroutines run here
    std::string agent_id;
    std::unique_ptr<WsStream> socket;
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::atomic<bool> streaming{false};  // StartStream arrived
    std::atomic<std::int64_t> sent{0};   // frames written
    std::atomic<std::int64_t> input_received{0};
    std::atomic<bool> waiting{false};
    asio::steady_timer wake;

    // Written by the agent's coroutines, read once they have ended.
    LatencySamples input_latency;
    std::int64_t bytes_sent = 0;
    std::string failure;
};

// When the senders start and stop.
struct Schedule {
    Clock::time_point first;  // this sender's first send
    Clock::duration period;   // zero: as fast as the window allows
    Clock::time_point deadline;
};

// Waits until frame `sequence` is at most `window` frames ahead of the agent's
// slowest viewer; false when the deadline came first.
asio::awaitable<bool> wait_for_window(Agent& agent, std::int64_t sequence, std::size_t window,
                                      Clock::time_point deadline) {
    // With window 8 and the slowest viewer at progress 0, frames 0 to 7 may go; frame 8 waits
    // until that viewer has taken frame 0.
    const auto has_room = [&] { return sequence - agent.slowest_progress() < std::int64_t(window); };
    for (;;) {
        if (Clock::now() >= deadline) co_return false;
        if (has_room()) co_return true;
        agent.waiting.store(true);
        // A viewer that moved on before `waiting` was set did not see it: look again.
        if (has_room()) {
            agent.waiting.store(false);
            co_return true;
        }
        // Cancelled or expired, the wait leads back to the checks above, so an early wake-up does
        // no harm. The 20 ms cap makes the agent look again even without a notification, and the
        // deadline bounds the sleep too.
        agent.wake.expires_at(std::min(deadline, Clock::now() + 20ms));
        co_await agent.wake.async_wait(use_tuple);
        agent.waiting.store(false);
    }
}

asio::awaitable<void> send_frames(Agent& agent, const FrameTemplate& frame, Schedule schedule, std::size_t window) {
    asio::steady_timer pace(agent.strand);
    pace.expires_at(schedule.first);
    co_await pace.async_wait(use_tuple);
    Bytes header;
    auto next = schedule.first;
    for (std::int32_t sequence = 0;; ++sequence) {
        // Paced sending follows the schedule alone and does not look at the window. `next` grows
        // by whole periods from the first send, not from the current time, so a late frame is
        // followed by quicker ones until the schedule is caught up.
        if (schedule.period != Clock::duration::zero()) {
            if (next >= schedule.deadline || Clock::now() >= schedule.deadline) break;
            pace.expires_at(next);
            co_await pace.async_wait(use_tuple);
            next += schedule.period;
        } else if (!co_await wait_for_window(agent, sequence, window, schedule.deadline)) {
            break;
        }
        // Stamped right before the write, after any waiting, so the latency leaves out time spent
        // on pacing or on the window. Only the header is rebuilt per frame, while the body is
        // shared by all agents. `header` can be reused because the write is awaited before the
        // next round.
        frame.write_header({.sent_ns = now_ns(), .sequence = sequence}, header);
        const std::array<asio::const_buffer, 2> message{asio::buffer(header),
                                                        asio::buffer(frame.body().data(), frame.body().size())};
        const auto [ec, n] = co_await agent.socket->async_write(message, use_tuple);
        if (ec) {
            agent.failure = "agent " + agent.agent_id + ": " + ec.message();
            break;
        }
        agent.sent.store(sequence + 1);
        agent.bytes_sent += std::int64_t(n);
    }
}

// Reads what the server passes to the agent: StartStream, StopStream, mouse events.
asio::awaitable<void> receive_at_agent(Agent& agent) {
    beast::flat_buffer buffer;
    for (;;) {
        const auto [ec, n] = co_await agent.socket->async_read(buffer, use_tuple);
        // The normal close ends the loop this way too, so no failure is recorded.
        if (ec) break;
        // Taken before the message is parsed, so that parsing is not part of the latency.
        const auto arrived = now_ns();
        const auto message = message_bytes(buffer);
        if (const auto stamp = read_stamped_mouse_event(message)) {
            agent.input_latency.add(arrived - stamp->sent_ns);
            agent.input_received.fetch_add(1);
        } else if (is_start_stream(message)) {
            agent.streaming.store(true);
        }
        // `message` points into the buffer, so it is emptied only now; without this the next
        // message would be appended to the old one.
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> receive_at_viewer(Viewer& viewer) {
    beast::flat_buffer buffer;
    std::int64_t expected = 0;
    for (;;) {
        const auto [ec, n] = co_await viewer.socket->async_read(buffer, use_tuple);
        if (ec) break;
        const auto arrived = now_ns();
        if (const auto stamp = peek_frame_stamp(message_bytes(buffer))) {
            viewer.frame_latency.add(arrived - stamp->sent_ns);
            ++viewer.frames;
            viewer.bytes += std::int64_t(n);
            // Frames 0, 1 and 4 give progress 1, 2 and 5: a dropped frame still frees room in the
            // agent's window, and max keeps a late older frame from moving progress back. The
            // store comes before notify_progress because the woken agent reads it.
            expected = std::max<std::int64_t>(expected, stamp->sequence + 1);
            viewer.progress.store(expected);
            viewer.agent.notify_progress();
        } else {
            ++viewer.unexpected;
        }
        buffer.consume(buffer.size());
    }
}

// Keeps a fixed timetable like paced frames: a time already past fires at once, so delayed events
// follow in a burst. No window limits them.
asio::awaitable<void> send_input(Viewer& viewer, Schedule schedule) {
    asio::steady_timer pace(viewer.strand);
    auto next = schedule.first;
    for (std::int32_t sequence = 0; next < schedule.deadline && Clock::now() < schedule.deadline; ++sequence) {
        pace.expires_at(next);
        co_await pace.async_wait(use_tuple);
        next += schedule.period;
        const auto message = encode_stamped_mouse_event({.sent_ns = now_ns(), .sequence = sequence});
        const auto [ec, n] = co_await viewer.socket->async_write(asio::buffer(message), use_tuple);
        if (ec) {
            viewer.failure = "viewer of " + viewer.agent.agent_id + ": " + ec.message();
            break;
        }
        // Counted after the write, so an event that failed to go out is not reported as lost
        // later.
        viewer.input_sent.fetch_add(1);
    }
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Owns the agents, through them the viewers, and the two counters that tell when coroutines have
// ended. The coroutines hold references into it, so it has to outlive them.
class RelayRun {
public:
    RelayRun(asio::io_context& io, const Options& options) : io_(io), options_(options) {}

    // The whole run, on a strand of its own. Answers the exit status.
    asio::awaitable<int> run();

private:
    asio::awaitable<std::optional<std::string>> connect_agents();
    asio::awaitable<std::optional<std::string>> connect_viewers();
    asio::awaitable<bool> wait_until_streaming();
    asio::awaitable<void> measure();
    asio::awaitable<void> close_all();
    void report(double sending_seconds);

    // Starts `task` on `executor`, counted in `running`.
    void spawn(std::atomic<int>& running, asio::any_io_executor executor, asio::awaitable<void> task) {
        // Counted before the task is queued, so a waiter cannot see zero while a task has yet to
        // begin. The completion handler counts down after an exception as well, so a throwing task
        // does not stall the waits.
        running.fetch_add(1);
        asio::co_spawn(std::move(executor), std::move(task), [&running](std::exception_ptr) { running.fetch_sub(1); });
    }

    // Polls `done` until it holds or `limit` passes; answers whether it held.
    asio::awaitable<bool> wait_until(const std::function<bool()>& done, Clock::duration limit) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end) co_return false;
            poll.expires_after(5ms);
            co_await poll.async_wait(use_tuple);
        }
        co_return true;
    }

    template <class Fn>
    void for_each_viewer(Fn fn) {
        for (auto& agent : agents_)
            for (auto& viewer : agent->viewers) fn(*agent, *viewer);
    }

    asio::io_context& io_;
    const Options& options_;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::atomic<int> readers_{0};
    std::atomic<int> senders_{0};
    // Initialised from options_, which therefore must stay declared above it.
    ServerUsage server_{options_.server_pid, options_.proxy_pids};
    double tool_cpu_ = 0;   // over the measurement
    double tool_wall_ = 0;
};

asio::awaitable<std::optional<std::string>> RelayRun::connect_agents() {
    const auto prefix = "load-" + std::to_string(getpid()) + "-";
    for (std::size_t i = 0; i < options_.agents; ++i) {
        agents_.push_back(std::make_unique<Agent>(asio::make_strand(io_)));
        agents_.back()->agent_id = prefix + std::to_string(i);
    }
    co_return co_await run_bounded(agents_.size(), 64, [this](std::size_t i) -> asio::awaitable<void> {
        auto& agent = *agents_[i];
        agent.socket = co_await open_websocket(agent.strand, options_.server, "/ws/agent?agent_id=" + agent.agent_id);
        spawn(readers_, agent.strand, receive_at_agent(agent));
    });
}

asio::awaitable<std::optional<std::string>> RelayRun::connect_viewers() {
    // The server registers an agent just after its handshake: the list may lag behind.
    std::map<std::string, std::string> session_of_agent;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (const auto end = Clock::now() + 10s;;) {
        for (auto& session : co_await list_sessions(options_.server)) session_of_agent[session.agent_id] = session.id;
        if (std::all_of(agents_.begin(), agents_.end(),
                        [&](auto& agent) { return session_of_agent.contains(agent->agent_id); }) ||
            Clock::now() >= end)
            break;
        poll.expires_after(20ms);
        co_await poll.async_wait(use_tuple);
    }
    std::vector<std::pair<Viewer*, std::string>> targets;
    for (auto& agent : agents_) {
        const auto session = session_of_agent.find(agent->agent_id);
        if (session == session_of_agent.end()) co_return "no session listed for agent " + agent->agent_id;
        for (std::size_t k = 0; k < options_.viewers; ++k) {
            agent->viewers.push_back(std::make_unique<Viewer>(*agent, asio::make_strand(io_)));
            targets.emplace_back(agent->viewers.back().get(), "/ws/viewer?session_id=" + session->second);
        }
    }
    co_return co_await run_bounded(targets.size(), 64, [&](std::size_t i) -> asio::awaitable<void> {
        auto& [viewer, target] = targets[i];
        viewer->socket = co_await open_websocket(viewer->strand, options_.viewer_server(), target);
        spawn(readers_, viewer->strand, receive_at_viewer(*viewer));
    });
}

// Every agent has been told to start and the server lists all its viewers, so
// every viewer sees the first frame.
asio::awaitable<bool> RelayRun::wait_until_streaming() {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        const bool told = std::all_of(agents_.begin(), agents_.end(), [](auto& agent) { return agent->streaming.load(); });
        if (told) {
            std::map<std::string, std::uint64_t> viewers_of_agent;
            for (auto& session : co_await list_sessions(options_.server))
                viewers_of_agent[session.agent_id] = session.viewer_count;
            if (std::all_of(agents_.begin(), agents_.end(),
                            [&](auto& agent) { return viewers_of_agent[agent->agent_id] == options_.viewers; }))
                co_return true;
        }
        poll.expires_after(20ms);
        co_await poll.async_wait(use_tuple);
    }
    co_return false;
}

asio::awaitable<void> RelayRun::measure() {
    const bool input = options_.mode == Options::Mode::input;
    const auto frame = input ? std::optional<FrameTemplate>() : std::optional<FrameTemplate>(options_.frame_bytes);
    // A start 20 ms ahead leaves time to spawn the senders before the first of them is due.
    const auto start = Clock::now() + 20ms;
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.duration));

    server_.start();
    const double tool_cpu_at_start = own_cpu_seconds();
    const auto measured_from = Clock::now();
    if (input) {
        // Senders at a fixed rate are spread evenly over one period, as independent
        // clients would be, instead of all sending at the same instant.
        const auto period = period_of(options_.input_rate);
        const auto viewers = options_.agents * options_.viewers;
        std::size_t index = 0;
        for_each_viewer([&](Agent&, Viewer& viewer) {
            // Four viewers in all at 1000 events/s start 0, 250, 500 and 750 µs after `start`.
            // Multiplying before dividing avoids adding up the rounding of period / viewers.
            const auto first = start + period * index++ / viewers;
            spawn(senders_, viewer.strand, send_input(viewer, {first, period, deadline}));
        });
    } else {
        const auto period = options_.rate > 0 ? period_of(options_.rate) : Clock::duration::zero();
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            const auto first = start + period * i / agents_.size();
            spawn(senders_, agents_[i]->strand, send_frames(*agents_[i], *frame, {first, period, deadline}, options_.window));
        }
    }
    asio::steady_timer until(co_await asio::this_coro::executor);
    until.expires_at(deadline);
    co_await until.async_wait(use_tuple);
    // Usage is taken at the deadline, before the drain below, so the CPU figures cover the sending
    // time and not the quiet tail.
    server_.stop();
    tool_cpu_ = own_cpu_seconds() - tool_cpu_at_start;
    tool_wall_ = std::chrono::duration<double>(Clock::now() - measured_from).count();

    // A write begun before the deadline may finish after it; the sent counters should settle
    // before they serve as the target below.
    co_await wait_until([this] { return senders_.load() == 0; }, 10s);
    // What is still on its way arrives, unless it stopped arriving.
    const auto arrived = [this, input] {
        std::int64_t total = 0;
        for (auto& agent : agents_) total += input ? agent->input_received.load() : 0;
        // Progress and not the frame count: once the newest frame is in, the wait can end even if
        // earlier ones were dropped. Progress is also atomic, while `frames` belongs to the
        // viewer's strand.
        for_each_viewer([&](Agent&, Viewer& viewer) { total += input ? 0 : viewer.progress.load(); });
        return total;
    };
    const auto expected = [this, input] {
        std::int64_t total = 0;
        // An agent's frames count once per viewer: 100 frames to 2 viewers make a target of 200.
        for_each_viewer([&](Agent& agent, Viewer& viewer) { total += input ? viewer.input_sent.load() : agent.sent.load(); });
        return total;
    };
    asio::steady_timer poll(co_await asio::this_coro::executor);
    auto last = arrived();
    auto last_change = Clock::now();
    // The one-second limit runs from the last change, so a slow but moving backlog is waited out,
    // while lost messages cost about one second.
    while (last < expected() && Clock::now() - last_change < 1s) {
        poll.expires_after(5ms);
        co_await poll.async_wait(use_tuple);
        if (const auto now = arrived(); now != last) {
            last = now;
            last_change = Clock::now();
        }
    }
}

asio::awaitable<void> RelayRun::close_all() {
    // Viewers first, so the agents see their StopStream; then the agents.
    for_each_viewer([this](Agent&, Viewer& viewer) { spawn(senders_, viewer.strand, close_websocket(*viewer.socket)); });
    co_await wait_until([this] { return senders_.load() == 0; }, 5s);
    for (auto& agent : agents_) spawn(senders_, agent->strand, close_websocket(*agent->socket));
    // Closing is complete when the readers have ended as well; each leaves its loop when its read
    // fails.
    if (co_await wait_until([this] { return senders_.load() == 0 && readers_.load() == 0; }, 5s)) co_return;
    // The server did not answer every Close: drop what is left.
    for_each_viewer([](Agent&, Viewer& viewer) {
        // Posted to the viewer's strand, since its reader may be using the socket. Closing the
        // layer below the WebSocket makes pending operations fail, which ends their coroutines.
        asio::post(viewer.strand, [&viewer] {
            boost::system::error_code ignored;
            viewer.socket->next_layer().close(ignored);
        });
    });
    for (auto& agent : agents_)
        asio::post(agent->strand, [&agent] {
            boost::system::error_code ignored;
            agent->socket->next_layer().close(ignored);
        });
    co_await wait_until([this] { return senders_.load() == 0 && readers_.load() == 0; }, 2s);
}

// Moves the latency samples out of agents and viewers, so it can run just once.
void RelayRun::report(double sending_seconds) {
    const bool input = options_.mode == Options::Mode::input;
    std::string failure;
    LatencySamples latency;
    std::int64_t sent = 0, received = 0, bytes_sent = 0, bytes_received = 0, lost = 0, unexpected = 0;
    std::size_t viewers_with_losses = 0;
    for (auto& agent : agents_) {
        if (failure.empty()) failure = agent->failure;
        const auto frames = agent->sent.load();
        bytes_sent += agent->bytes_sent;
        if (input) {
            received += agent->input_received.load();
            latency.absorb(std::move(agent->input_latency));
        } else {
            sent += frames;
        }
        for (auto& viewer : agent->viewers) {
            if (failure.empty()) failure = viewer->failure;
            if (input) {
                sent += viewer->input_sent.load();
                continue;
            }
            received += viewer->frames;
            bytes_received += viewer->bytes;
            unexpected += viewer->unexpected;
            // 100 frames for two viewers that took 100 and 97 give 100 sent, 197 received, 3 lost
            // and one viewer with losses. So in stream mode the loss is not sent minus received,
            // as it is for input below.
            lost += frames - viewer->frames;
            viewers_with_losses += viewer->frames < frames;
            latency.absorb(std::move(viewer->frame_latency));
        }
    }
    if (input) lost = sent - received;

    const auto per_second = [&](double n) { return n / sending_seconds; };
    char line[256];
    if (input) {
        std::printf("input: %lld mouse events sent (%.1f/s), %lld received by agents, %lld lost\n",
                    (long long)sent, per_second(double(sent)), (long long)received, (long long)lost);
    } else {
        std::printf("frames: %lld sent by agents (%.1f/s), %lld delivered to viewers (%.1f/s), %lld lost, %s with losses\n",
                    (long long)sent, per_second(double(sent)), (long long)received, per_second(double(received)),
                    (long long)lost, plural(viewers_with_losses, "viewer").c_str());
        // Decimal units: 125,000,000 bytes a second print as 125.0 MB/s and 1.00 Gbit/s.
        std::snprintf(line, sizeof line, "throughput: %.1f MB/s (%.2f Gbit/s) delivered to viewers; %.1f MB/s sent by agents\n",
                      per_second(double(bytes_received)) / 1e6, per_second(double(bytes_received)) * 8 / 1e9,
                      per_second(double(bytes_sent)) / 1e6);
        std::fputs(line, stdout);
        if (unexpected) std::printf("unexpected messages at viewers: %lld\n", (long long)unexpected);
    }
    std::printf("latency: %s\n", describe(latency.summarize()).c_str());
    std::printf("%s\n", server_.describe().c_str());
    std::printf("load tool: %.2f s CPU in %.2f s (%.1f%% of one core)\n", tool_cpu_, tool_wall_,
                100.0 * tool_cpu_ / tool_wall_);
    if (!failure.empty()) std::printf("failure: %s\n", failure.c_str());
}

asio::awaitable<int> RelayRun::run() {
    const bool input = options_.mode == Options::Mode::input;
    std::printf("run: %s, %s x %s", input ? "input" : "stream", plural(options_.agents, "agent").c_str(),
                plural(options_.viewers, "viewer").c_str());
    if (input) std::printf(", %.0f mouse events/s per viewer", options_.input_rate);
    else if (options_.rate > 0) std::printf(", %zu-byte frames at %.1f frames/s per agent", options_.frame_bytes, options_.rate);
    else std::printf(", %zu-byte frames as fast as possible (window %zu)", options_.frame_bytes, options_.window);
    std::printf(", %.1f s, %s\n", options_.duration, plural(options_.threads, "thread").c_str());
    std::fflush(stdout);

    // The order is fixed: viewers need the session ids of connected agents, and sending may start
    // only when every viewer has joined, or early frames would count as lost.
    if (auto error = co_await connect_agents()) {
        std::fprintf(stderr, "connecting agents failed: %s\n", error->c_str());
        co_return 1;
    }
    if (auto error = co_await connect_viewers()) {
        std::fprintf(stderr, "connecting viewers failed: %s\n", error->c_str());
        co_return 1;
    }
    if (!co_await wait_until_streaming()) {
        std::fprintf(stderr, "not every agent received StartStream with all its viewers joined\n");
        co_return 1;
    }
    co_await measure();
    co_await close_all();
    // Comes after closing, since samples and failure texts are plain fields written by the
    // coroutines. A failed send is printed there and the status stays 0; a failed setup answers 1
    // above.
    report(options_.duration);
    co_return 0;
}

}  // namespace

// A duration of 5 s gives a limit of 125 s. The extra 120 s have to cover connecting, the waits of
// up to 10 and 15 s before sending, and draining and closing afterwards.
int run_relay(const Options& options) {
    asio::io_context io(static_cast<int>(options.threads));
    // Declared after `io`, so its sockets and timers are destroyed while the io_context they
    // belong to still exists.
    RelayRun run(io, options);
    // Everything the run does is bounded; the limit catches a server that stops answering.
    return run_to_end(io, run.run(), std::chrono::seconds(std::llround(options.duration)) + 120s, options.threads);
}

}  // namespace ostrivo::load
