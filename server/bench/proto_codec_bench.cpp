// What the relay does per message: inspect() a received message to validate
// it and learn its payload member, and encode() StartStream, StopStream and
// Disconnect. "allocs" is heap allocations per iteration; validating a frame
// should show 0, and its time should not grow with the frame's size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "proto/message.hpp"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

}  // namespace

// Counting replacements of the global allocation functions. Kept out of line
// so the compiler does not pair an inlined malloc with a delete elsewhere.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ostrivo::proto;

// Reports allocations per iteration for the loop it is created around.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocation_count.load()) {}
    ~AllocationCounter() {
        state_.counters["allocs"] =
            benchmark::Counter(static_cast<double>(allocation_count.load() - start_),
                               benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::uint64_t start_;
};

std::vector<std::uint8_t> video_frame(std::size_t payload_size) {
    EncodedFrame frame;
    frame.data.assign(payload_size, 0x5A);
    frame.keyframe = true;
    frame.pts = 123456789;
    frame.dts = 123456780;
    return encode(Message{VideoFrame{1700000000123, 0, 42, Encoded1{std::move(frame)}}});
}

void inspect_loop(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto inspection = inspect(bytes);
        benchmark::DoNotOptimize(inspection);
    }
}

void BM_InspectVideoFrame(benchmark::State& state) {
    const auto bytes = video_frame(static_cast<std::size_t>(state.range(0)));
    inspect_loop(state, bytes);
}
BENCHMARK(BM_InspectVideoFrame)->Arg(64 << 10)->Arg(1 << 20);

void BM_InspectMouseEvent(benchmark::State& state) {
    const auto bytes = encode(Message{MouseEvent{640, 480, MouseButtons{.left = true}, 0, -120, 2}});
    inspect_loop(state, bytes);
}
BENCHMARK(BM_InspectMouseEvent);

void BM_InspectChatMessage(benchmark::State& state) {
    const auto bytes = encode(Message{ChatMessage{"c0ffee", "technician",
                                                  "Hello, I am connecting to your screen now. Grüße!",
                                                  1700000000123}});
    inspect_loop(state, bytes);
}
BENCHMARK(BM_InspectChatMessage);

// For contrast: the owning decode copies the frame's bytes.
void BM_DecodeVideoFrame(benchmark::State& state) {
    const auto bytes = video_frame(static_cast<std::size_t>(state.range(0)));
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto message = decode(bytes);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_DecodeVideoFrame)->Arg(64 << 10)->Arg(1 << 20);

void encode_loop(benchmark::State& state, const Message& message) {
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto bytes = encode(message);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void BM_EncodeStartStream(benchmark::State& state) {
    encode_loop(state, Message{StartStream{"6f1b9e2a-3c4d-4e5f-8a6b-7c8d9e0f1a2b", 0}});
}
BENCHMARK(BM_EncodeStartStream);

void BM_EncodeStopStream(benchmark::State& state) {
    encode_loop(state, Message{StopStream{"6f1b9e2a-3c4d-4e5f-8a6b-7c8d9e0f1a2b"}});
}
BENCHMARK(BM_EncodeStopStream);

void BM_EncodeDisconnect(benchmark::State& state) {
    encode_loop(state, Message{Disconnect{"Support session was cancelled by technician"}});
}
BENCHMARK(BM_EncodeDisconnect);

}  // namespace

BENCHMARK_MAIN();
