/*
 * Turns collected latencies into a count, two percentiles and a maximum, and those into a line of
 * text. summarize() picks the percentiles by partial sorting in place, so it reorders the samples
 * but keeps them. It can therefore be called again after more have been added.
 */
#include "latency.hpp"

#include <algorithm>
#include <cstdio>

namespace ostrivo::load {
namespace {

std::string duration_text(std::int64_t ns) {
    char text[32];
    // 41200 ns gives "41.2 us", 2310000 ns gives "2.31 ms".
    if (ns < 1'000'000) std::snprintf(text, sizeof text, "%.1f us", double(ns) / 1e3);
    else std::snprintf(text, sizeof text, "%.2f ms", double(ns) / 1e6);
    return text;
}

}  // namespace

void LatencySamples::absorb(LatencySamples&& other) {
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
    other.samples_.clear();
}

LatencySummary LatencySamples::summarize() {
    LatencySummary summary;
    summary.count = samples_.size();
    // All figures stay 0; the steps below need at least one sample to point at.
    if (samples_.empty()) return summary;
    // Nearest rank: the smallest sample with at least p% of the samples at or below it.
    const auto rank = [&](double p) {
        // Adding almost 1 before the cut rounds up: 0.99 of 250 samples is 247.5 and gives rank
        // 248, while 0.50 of 4 stays at 2. Ranks count from 1, hence the subtraction below.
        const auto n = static_cast<std::size_t>(p * double(samples_.size()) + 0.999999);
        auto nth = samples_.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(n, 1, samples_.size()) - 1);
        std::nth_element(samples_.begin(), nth, samples_.end());
        return *nth;
    };
    summary.p50_ns = rank(0.50);
    summary.p99_ns = rank(0.99);
    summary.max_ns = *std::max_element(samples_.begin(), samples_.end());
    return summary;
}

std::string describe(const LatencySummary& summary) {
    if (summary.count == 0) return "no samples";
    return "p50 " + duration_text(summary.p50_ns) + ", p99 " + duration_text(summary.p99_ns) + ", max " +
           duration_text(summary.max_ns) + " (" + std::to_string(summary.count) + " samples)";
}

}  // namespace ostrivo::load
