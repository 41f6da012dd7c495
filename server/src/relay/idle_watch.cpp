/*
 * Decides when a silent peer is pinged and when it is given up. start sets the first check, heard
 * bytes move the start of the silence, and check compares the time with it and picks the next
 * wake-up.
 */
#include "relay/idle_watch.hpp"

namespace ostrivo::relay {

void IdleWatch::start(const boost::asio::io_context::executor_type& executor, std::chrono::seconds idle) {
    timer_.emplace(executor);
    idle_ = idle;
    last_heard_ = Clock::now();
    next_check_ = last_heard_ + idle_ / 2;
}

void IdleWatch::stop() {
    stopped_ = true;
    if (timer_) timer_->cancel();
}

IdleWatch::Verdict IdleWatch::check(Clock::time_point now) {
    const auto ping_at = last_heard_ + idle_ / 2;
    const auto end_at = last_heard_ + idle_;
    if (now >= end_at) {
        timed_out_ = true;
        return Verdict::time_out;
    }
    // With an idle time of 60 s and bytes heard at 20 s, the check at 30 s moves to 50 s.
    if (now < ping_at) {
        next_check_ = ping_at;
        return Verdict::wait;
    }
    next_check_ = end_at;
    // One ping per silence, and none while the last is still on its way.
    if (pinged_for_ == last_heard_ || pinging_) return Verdict::wait;
    pinged_for_ = last_heard_;
    pinging_ = true;
    return Verdict::ping;
}

}  // namespace ostrivo::relay
