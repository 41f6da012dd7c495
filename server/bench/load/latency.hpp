#pragma once
// Latency samples of one measurement and their percentiles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrivo::load {

struct LatencySummary {
    std::size_t count = 0;
    std::int64_t p50_ns = 0;
    std::int64_t p99_ns = 0;
    std::int64_t max_ns = 0;
};

class LatencySamples {
public:
    void add(std::int64_t ns) { samples_.push_back(ns); }
    void absorb(LatencySamples&& other);
    LatencySummary summarize();  // reorders the samples

private:
    std::vector<std::int64_t> samples_;
};

// "p50 41.2 us, p99 180.0 us, max 2.31 ms (12000 samples)"
std::string describe(const LatencySummary& summary);

}  // namespace ostrivo::load
