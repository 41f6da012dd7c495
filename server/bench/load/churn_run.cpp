#include "churn_run.hpp"

#include "connections.hpp"
#include "messages.hpp"
#include "process_usage.hpp"
#include "run_to_end.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bhttp_verb = boost::beast::http::verb;

// final_checks() compares the server's validation error with this text exactly, so a changed
// wording there would make finished codes count as unfinished.
constexpr std::string_view used_code = "This code has expired or been used";

// How a cycle ends; the cycles of a lane go through them in turn.
enum class Ending {
    // The numeric value indexes both ending_names and endings_, so a new ending needs its name at
    // the same position.
    clean,            // viewers and agent close with a Close frame
    dropped,          // the agent and its viewers drop TCP without a Close frame
    code_cancelled,   // a technician cancels the code mid-stream; the server disconnects the agent
    session_deleted,  // an administrator deletes the session mid-stream; the agent then leaves
    stalled_viewer,   // one viewer stops reading mid-stream; all close cleanly in the end
};
// Its size is also the modulus by which cycle() picks an ending.
constexpr std::array ending_names{"clean", "dropped", "code cancelled", "session deleted", "viewer stalled"};

// Awaiting a tuple turns a cancelled timer into a value, so the wait ends early instead of
// throwing.
asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// Waits while `busy` holds, at most `limit`; false when it still holds.
template <class Predicate>
asio::awaitable<bool> wait_while(Predicate busy, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (busy()) {
        // Checked only after busy(), so a condition that clears during the last sleep still counts
        // as met.
        if (Clock::now() >= end) co_return false;
        co_await sleep_for(2ms);
    }
    co_return true;
}

// Throws for a status other than 200, for a body that does not parse and for JSON that is not an
// object; within a cycle each of these becomes a counted failure.
boost::json::object json_object(const HttpAnswer& answer, std::string_view what) {
    if (answer.status != 200) throw std::runtime_error(std::string(what) + " answered " + std::to_string(answer.status));
    return boost::json::parse(answer.body).as_object();
}

// A WebSocket with its reading side running on its own.
struct Peer {
    // Owned by the peer, which the read loop keeps alive through its own reference even after the
    // cycle has let go.
    std::unique_ptr<WsStream> socket;
    bool reading = true;  // a stalled viewer stops for a while
    bool ended = false;   // the connection is over
    // This flag and the next are set by the read loop and not cleared again, so a cycle may look
    // at them long after the message came.
    bool start_stream = false;
    bool disconnect = false;
    std::int64_t messages = 0;
};

// Takes the shared pointer by value, since it runs detached and may outlast the cycle that started
// it.
asio::awaitable<void> read_until_end(std::shared_ptr<Peer> peer) {
    beast::flat_buffer buffer;
    for (;;) {
        while (!peer->reading) co_await sleep_for(10ms);
        // With `reading` false no new read starts, so unread data backs up towards the server. A
        // read already waiting still completes first, because the flag is looked at between
        // messages only.
        const auto [ec, n] = co_await peer->socket->async_read(buffer, use_tuple);
        if (ec) break;
        const ByteView message{static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size()};
        peer->start_stream |= is_start_stream(message);
        peer->disconnect |= is_disconnect(message);
        ++peer->messages;
        // async_read appends to the buffer; without this the next view would hold the old message
        // and the new one together.
        buffer.consume(buffer.size());
    }
    // Set last, after the final message's flags, so whoever sees `ended` can rely on them being up
    // to date.
    peer->ended = true;
}

// Reading starts at once, so messages the server sends right after the handshake are noticed while
// the cycle is still busy with its REST calls.
std::shared_ptr<Peer> start_peer(std::unique_ptr<WsStream> socket) {
    auto peer = std::make_shared<Peer>();
    peer->socket = std::move(socket);
    asio::co_spawn(peer->socket->get_executor(), read_until_end(peer), asio::detached);
    return peer;
}

// Ends a peer's connection the way the cycle asks, and waits until its read loop is done.
asio::awaitable<void> leave(std::shared_ptr<Peer> peer, bool drop) {
    if (!peer->ended) {
        // Closing the layer below the WebSocket skips the close handshake; the pending read then
        // fails, which ends the read loop.
        if (drop) {
            beast::error_code ignored;
            peer->socket->next_layer().close(ignored);
        } else {
            peer->reading = true;  // a stalled viewer's close handshake needs its reading side back
            co_await close_websocket(*peer->socket);
        }
    }
    // A server that does not answer the close handshake within 5 s gets its TCP connection closed,
    // and the read loop has one more second to notice.
    if (!co_await wait_while([&] { return !peer->ended; }, 5s)) {
        beast::error_code ignored;
        peer->socket->next_layer().close(ignored);
        co_await wait_while([&] { return !peer->ended; }, 1s);
    }
}

// Drops whatever connections a failed cycle leaves open.
struct DropOnFailure {
    // Filled as each connection opens, so an exception halfway through the joining still closes
    // those opened before it. The destructor cannot await a handshake and therefore just drops
    // them.
    std::vector<std::shared_ptr<Peer>> peers;
    bool done = false;
    ~DropOnFailure() {
        if (done) return;
        for (auto& peer : peers) {
            beast::error_code ignored;
            peer->socket->next_layer().close(ignored);
        }
    }
};

struct CodeUse {
    std::string code;
    Ending ending;
};

// Holds the state the lanes share: totals for the report, and the codes and session ids seen,
// against which duplicates are detected.
class ChurnRun {
public:
    explicit ChurnRun(const Options& options) : options_(options), frame_(options.frame_bytes) {}

    asio::awaitable<int> run();

private:
    asio::awaitable<void> lane(std::size_t index, Clock::time_point deadline);
    asio::awaitable<void> cycle(std::size_t lane, std::size_t number);
    asio::awaitable<void> stream(std::shared_ptr<Peer> agent);
    asio::awaitable<void> sample_memory(Clock::time_point deadline, Clock::time_point warmed_up);
    asio::awaitable<std::vector<std::string>> final_checks();

    std::optional<std::uint64_t> rss() const {
        return options_.server_pid ? memory_bytes(*options_.server_pid, "VmRSS") : std::nullopt;
    }

    // A reference, so the options must outlive the run.
    const Options& options_;
    // One body serves the frames of all lanes; only the header is written anew for each frame,
    // into a buffer of the stream's own.
    FrameTemplate frame_;
    // Tells this run's sessions from others on the same server. The closing dash matters:
    // "churn-12-" does not match an agent of process 123, "churn-12" would.
    std::string prefix_ = "churn-" + std::to_string(getpid()) + "-";
    std::vector<CodeUse> codes_;
    // Grows for the whole run, since a session id may not come back at all, unlike a code.
    std::set<std::string> session_ids_;
    std::set<std::string> codes_in_use_;  // by cycles still running
    // Counts completed cycles only, indexed by Ending; a cycle that throws appears in failures_
    // instead.
    std::array<std::size_t, ending_names.size()> endings_{};
    std::size_t cycles_ = 0;
    std::size_t connections_ = 0;
    // Keyed by message, so equal failures share a line of the report while messages naming a code
    // or agent stay apart.
    std::map<std::string, std::size_t> failures_;
    std::size_t double_counts_ = 0;
    // Each stays empty when no server process was given or no reading was obtained; the report
    // then prints "?" or leaves the memory out.
    std::optional<std::uint64_t> rss_start_, rss_warm_, rss_peak_, rss_after_;
};

// Sends frames until the hold time is over, the connection ends or a Disconnect arrives. The pause
// follows each write, so the rate is an upper bound: at 25/s the period is 40 ms, and a write
// taking 5 ms makes it about 45 ms from frame to frame.
asio::awaitable<void> ChurnRun::stream(std::shared_ptr<Peer> agent) {
    // Frames at the given rate (30/s unless given), each stamped as in the stream run.
    const auto period = std::chrono::nanoseconds(std::llround(1e9 / (options_.rate > 0 ? options_.rate : 30.0)));
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.hold));
    Bytes header;
    for (std::int32_t sequence = 0; Clock::now() < end && !agent->ended && !agent->disconnect; ++sequence) {
        frame_.write_header({.sent_ns = Clock::now().time_since_epoch().count(), .sequence = sequence}, header);
        // Header and body go out as one message without being joined first. The array is built
        // after write_header(), which may have moved the header's storage.
        const std::array<asio::const_buffer, 2> message{asio::buffer(header),
                                                        asio::buffer(frame_.body().data(), frame_.body().size())};
        const auto [ec, n] = co_await agent->socket->async_write(message, use_tuple);
        // Not thrown: a cancelled code or deleted session can cut the stream short, and the cycle
        // judges that by the agent's flags.
        if (ec) break;
        co_await sleep_for(period);
    }
}

asio::awaitable<void> ChurnRun::cycle(std::size_t lane, std::size_t number) {
    const auto ending = static_cast<Ending>((lane + number) % ending_names.size());
    const auto executor = co_await asio::this_coro::executor;
    const auto& server = options_.server;

    const auto created = json_object(
        co_await http_call(server, bhttp_verb::post, "/api/codes", R"({"technician_name":"churn"})"), "POST /api/codes");
    const std::string code(created.at("code").as_string());
    const std::string first_session(created.at("session_id").as_string());
    codes_.push_back({code, ending});
    // A number comes back once the server has forgotten its earlier code, never
    // while that code is still in use.
    if (!codes_in_use_.insert(code).second) ++double_counts_;
    struct Release {
        std::set<std::string>& in_use;
        std::string code;
        ~Release() { in_use.erase(code); }
    } release{codes_in_use_, code};

    const auto agent_id = prefix_ + std::to_string(lane) + "-" + std::to_string(number);
    DropOnFailure guard;
    auto agent = start_peer(co_await open_websocket(
        executor, server, "/ws/agent?agent_id=" + agent_id + "&agent_name=Churn&support_code=" + code));
    guard.peers.push_back(agent);
    ++connections_;

    // The code carries the live session's id once the agent is registered.
    std::string session_id = first_session;
    for (const auto give_up = Clock::now() + 5s; session_id == first_session;) {
        if (Clock::now() >= give_up) throw std::runtime_error("code " + code + " never linked to a session");
        co_await sleep_for(2ms);
        const auto validation = json_object(co_await http_call(server, bhttp_verb::get, "/api/codes/" + code + "/validate"),
                                            "validate");
        if (validation.at("session_id").is_string()) session_id = validation.at("session_id").as_string();
    }
    if (!session_ids_.insert(session_id).second) ++double_counts_;

    std::vector<std::shared_ptr<Peer>> viewers;
    for (std::size_t i = 0; i < options_.viewers; ++i) {
        viewers.push_back(start_peer(
            co_await open_websocket(executor, options_.viewer_server(), "/ws/viewer?session_id=" + session_id)));
        guard.peers.push_back(viewers.back());
        ++connections_;
    }
    if (!co_await wait_while([&] { return !agent->start_stream && !agent->ended; }, 5s))
        throw std::runtime_error("agent " + agent_id + " never received StartStream");

    // Every viewer is counted once: the count reaches the number joined and never passes it.
    for (const auto give_up = Clock::now() + 2s;;) {
        const auto answer = co_await http_call(server, bhttp_verb::get, "/api/sessions/" + session_id);
        if (answer.status != 200) break;  // a dropped agent may already be gone
        const auto count = boost::json::parse(answer.body).at("viewer_count").to_number<std::size_t>();
        if (count > viewers.size()) ++double_counts_;
        if (count >= viewers.size() || Clock::now() >= give_up) break;
        co_await sleep_for(2ms);
    }

    if (ending == Ending::stalled_viewer) viewers.front()->reading = false;
    const auto halfway = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.hold / 2));
    bool streamed = false;
    asio::co_spawn(executor, stream(agent), [&streamed](std::exception_ptr) { streamed = true; });
    co_await sleep_for(halfway);
    if (ending == Ending::code_cancelled) {
        const auto answer = co_await http_call(server, bhttp_verb::post, "/api/codes/" + code + "/cancel");
        if (answer.status != 200) throw std::runtime_error("cancel " + code + " answered " + std::to_string(answer.status));
    } else if (ending == Ending::session_deleted) {
        const auto answer = co_await http_call(server, bhttp_verb::delete_, "/api/sessions/" + session_id);
        if (answer.status != 200) throw std::runtime_error("delete " + session_id + " answered " + std::to_string(answer.status));
    }
    co_await wait_while([&] { return !streamed; }, 60s);

    switch (ending) {
        case Ending::code_cancelled:
            // The server sends the notice and closes within its watch period.
            if (!co_await wait_while([&] { return !agent->ended; }, 5s))
                throw std::runtime_error("agent " + agent_id + " not disconnected after its code was cancelled");
            if (!agent->disconnect) throw std::runtime_error("agent " + agent_id + " got no Disconnect");
            break;
        case Ending::session_deleted:
            if (!co_await wait_while([&] { return !agent->disconnect && !agent->ended; }, 5s))
                throw std::runtime_error("agent " + agent_id + " got no Disconnect after its session was deleted");
            co_await leave(agent, false);
            break;
        default:
            co_await leave(agent, ending == Ending::dropped);
            break;
    }
    const bool drop_viewers = ending == Ending::dropped;
    for (auto& viewer : viewers) co_await leave(viewer, drop_viewers);
    guard.done = true;
    ++endings_[static_cast<std::size_t>(ending)];
    ++cycles_;
}

asio::awaitable<void> ChurnRun::lane(std::size_t index, Clock::time_point deadline) {
    // The deadline is looked at between cycles only, so the last cycle runs past it; run() allows
    // for that.
    for (std::size_t number = 0; Clock::now() < deadline; ++number) {
        bool failed = false;
        try {
            co_await cycle(index, number);
        } catch (const std::exception& failure) {
            ++failures_[failure.what()];
            failed = true;
        }
        // Outside the handler because a catch block cannot co_await. The pause keeps a lane from
        // spinning when the server refuses each attempt at once.
        if (failed) co_await sleep_for(100ms);
    }
}

// Also serves as run()'s wait for the deadline, so it keeps looping when there is no server
// process to measure.
asio::awaitable<void> ChurnRun::sample_memory(Clock::time_point deadline, Clock::time_point warmed_up) {
    while (Clock::now() < deadline) {
        // One second, or what is left of the run: with 0.4 s to go it sleeps 0.4 s. The lower
        // bound covers a deadline that passes just after the loop's check.
        co_await sleep_for(std::min<Clock::duration>(1s, std::max<Clock::duration>(deadline - Clock::now(), 0s)));
        const auto now = rss();
        if (now && (!rss_peak_ || *now > *rss_peak_)) rss_peak_ = now;
        // The first reading after the warm-up becomes the baseline and is not replaced later.
        if (!rss_warm_ && Clock::now() >= warmed_up) rss_warm_ = now;
    }
}

asio::awaitable<std::vector<std::string>> ChurnRun::final_checks() {
    std::vector<std::string> problems;
    const auto& server = options_.server;

    // Connections dropped last may take the server a moment to notice.
    std::size_t left = 0;
    for (const auto give_up = Clock::now() + 10s;;) {
        left = 0;
        for (const auto& session : co_await list_sessions(server)) left += session.agent_id.starts_with(prefix_);
        if (left == 0 || Clock::now() >= give_up) break;
        co_await sleep_for(100ms);
    }
    if (left) problems.push_back(std::to_string(left) + " sessions of this run still listed");

    std::set<std::string> ours;
    for (const auto& use : codes_) ours.insert(use.code);
    const auto listed = co_await http_call(server, bhttp_verb::get, "/api/codes");
    std::size_t still_active = 0;
    // Parsed into a variable of its own: a range over a temporary's array would outlive it.
    const auto listed_codes = boost::json::parse(listed.body);
    for (const auto& value : listed_codes.as_array())
        still_active += ours.contains(std::string(value.at("code").as_string()));
    if (still_active) problems.push_back(std::to_string(still_active) + " codes of this run still listed as active");

    // A finished code is forgotten once the server's CODE_RETENTION is over; only
    // finished codes are, so "Invalid code" counts as finished too.
    std::size_t not_finished = 0;
    std::size_t removed = 0;
    const auto error = co_await run_bounded(codes_.size(), 8, [&](std::size_t i) -> asio::awaitable<void> {
        const auto validation = json_object(
            co_await http_call(server, bhttp_verb::get, "/api/codes/" + codes_[i].code + "/validate"), "validate");
        const auto* reason = validation.if_contains("error");
        if (reason && reason->is_string() && reason->as_string() == "Invalid code") ++removed;
        else if (!reason || !reason->is_string() || reason->as_string() != used_code) ++not_finished;
    });
    if (error) problems.push_back("validating the codes failed: " + *error);
    if (not_finished) problems.push_back(std::to_string(not_finished) + " codes neither completed nor cancelled");
    std::printf("codes: %zu used, %zu of them already removed after their retention\n", codes_.size(), removed);
    if (double_counts_) problems.push_back(std::to_string(double_counts_) + " codes, sessions or viewers counted twice");
    co_return problems;
}

asio::awaitable<int> ChurnRun::run() {
    std::printf("run: churn, %zu lanes of one agent with a code and %zu viewers, %zu-byte frames for %.2f s each, %.0f s\n",
                options_.agents, options_.viewers, options_.frame_bytes, options_.hold, options_.duration);
    // Shows the heading before the long wait, even when the output goes to a pipe or file.
    std::fflush(stdout);
    rss_start_ = rss();
    const auto executor = co_await asio::this_coro::executor;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.duration));
    // The first fifth of the run, at most a minute, warms the server up.
    const auto warmed_up = started + std::min<Clock::duration>(60s, (deadline - started) / 5);

    std::size_t lanes_running = options_.agents;
    for (std::size_t i = 0; i < options_.agents; ++i) {
        // The handler counts a lane as finished by exception as well, so the wait below does not
        // hang on it.
        asio::co_spawn(executor, lane(i, deadline), [&lanes_running](std::exception_ptr) { --lanes_running; });
    }
    // Returns at the deadline. The baseline falls after 20 s in a run of 100 s, and after 60 s in
    // one of 600 s, where a fifth would be 120 s.
    co_await sample_memory(deadline, warmed_up);
    co_await wait_while([&] { return lanes_running > 0; }, 30s);
    // Time actually elapsed, including the last cycles beyond the deadline, so the rates below
    // match the cycles counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    const auto problems = co_await final_checks();
    // final_checks() makes requests of its own; the last memory reading is taken two seconds after
    // them.
    co_await sleep_for(2s);
    rss_after_ = rss();

    std::printf("cycles: %zu in %.1f s (%.1f/s); connections: %zu (%.1f/s)\n", cycles_, seconds, double(cycles_) / seconds,
                connections_, double(connections_) / seconds);
    std::printf("endings:");
    for (std::size_t i = 0; i < ending_names.size(); ++i) std::printf(" %s %zu%s", ending_names[i], endings_[i],
                                                                      i + 1 < ending_names.size() ? "," : "\n");
    if (options_.server_pid) {
        const auto text = [](const std::optional<std::uint64_t>& bytes) { return bytes ? mebibytes(*bytes) : std::string("?"); };
        std::printf("server RSS: start %s, after warm-up %s, peak %s, after the run %s", text(rss_start_).c_str(),
                    text(rss_warm_).c_str(), text(rss_peak_).c_str(), text(rss_after_).c_str());
        // Needs both readings: 200 MiB after warm-up and 210 MiB at the end print as +5.0%.
        if (rss_warm_ && rss_after_)
            std::printf(" (%+.1f%% against warm-up)", 100.0 * (double(*rss_after_) - double(*rss_warm_)) / double(*rss_warm_));
        std::printf("\n");
    } else {
        std::printf("server RSS: no --server-pid given, not measured\n");
    }
    for (const auto& [failure, count] : failures_) std::printf("failed cycles: %zu x %s\n", count, failure.c_str());
    for (const auto& problem : problems) std::printf("check failed: %s\n", problem.c_str());
    if (problems.empty()) std::printf("checks: no session left, every code completed or cancelled, nothing counted twice\n");
    // One failed cycle is enough for status 1, even when the final checks find nothing.
    co_return problems.empty() && failures_.empty() ? 0 : 1;
}

}  // namespace

int run_churn(const Options& options) {
    // The hint of 1 promises Asio a single thread, which the unlocked counters in ChurnRun rely on
    // as well.
    asio::io_context io(1);
    ChurnRun run(options);
    // The duration is rounded to whole seconds before 300 are added, so 600.4 s gives 900 s; after
    // its deadline the run still waits for its lanes and for sessions to vanish.
    return run_to_end(io, run.run(), std::chrono::seconds(std::llround(options.duration)) + 300s);
}

}  // namespace ostrivo::load
