#pragma once
// Notices a WebSocket peer that has gone silent: it is pinged half the idle time after
// the last bytes came from it, and its connection ends at the full time unless
// something (a message, a pong, any frame) has come meanwhile.
//
// A read only notes the time. One timer per connection wakes at most twice per half
// idle time and decides; a timer restarted by every read would cost a timer operation
// per read, and a system call per read whenever it is its worker's next timer.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

namespace ostrivo::relay {

class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;
    // On the connection's worker, like its socket.
    using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                    boost::asio::io_context::executor_type>;

    enum class Verdict {
        wait,      // until `next_check`
        ping,      // send a ping, then wait until `next_check`
        time_out,  // the full time passed in silence: end the connection
    };

    // Starts watching with `idle` > 0, counting the silence from now.
    void start(const boost::asio::io_context::executor_type& executor, std::chrono::seconds idle);
    // Watches no more; a timer wait already under way completes with operation_aborted.
    void stop();
    bool watching() const { return timer_.has_value() && !stopped_; }

    // Something arrived from the peer.
    void heard(Clock::time_point at = Clock::now()) { last_heard_ = at; }

    // What to do at `now`; also moves `next_check` on.
    Verdict check(Clock::time_point now);
    Clock::time_point next_check() const { return next_check_; }

    // The ping went out or failed: another may be sent for a later silence.
    void ping_done() { pinging_ = false; }
    bool timed_out() const { return timed_out_; }
    // Zero when no watch was started.
    std::chrono::seconds idle() const { return idle_; }
    Timer& timer() { return *timer_; }

private:
    std::optional<Timer> timer_;  // only while a timeout is in force
    std::chrono::seconds idle_{0};
    Clock::time_point last_heard_{};
    Clock::time_point next_check_{};
    Clock::time_point pinged_for_{};  // the silence (by its start) that was pinged
    bool pinging_ = false;
    bool stopped_ = false;
    bool timed_out_ = false;
};

}  // namespace ostrivo::relay
