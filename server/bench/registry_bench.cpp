// Registry operations per second with two threads at work, at the sizes a
// busy server reaches: 10,000 sessions, 100,000 issued support codes.

#include "session/session_manager.hpp"
#include "support_codes/support_code_manager.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace {

using ostrivo::session::SessionManager;
using ostrivo::support_codes::SupportCodeManager;

constexpr int session_count = 10'000;
constexpr int issued_codes = 100'000;

struct Sessions {
    SessionManager manager;
    std::vector<ostrivo::util::Uuid> ids;

    Sessions() {
        ids.reserve(session_count);
        for (int i = 0; i < session_count; ++i) {
            ids.push_back(manager.register_agent("agent-" + std::to_string(i), "Workstation", i % 2 == 0)
                              .session_id);
        }
    }
};

// Built once and shared by both threads; the registrations' channels are
// released at once, which the registry does not mind.
Sessions& sessions() {
    static Sessions instance;
    return instance;
}

void BM_HeartbeatsAndStatusUpdates(benchmark::State& state) {
    auto& [manager, ids] = sessions();
    // Each thread walks the sessions from its own starting point.
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 5'003;
    for (auto _ : state) {
        const auto id = ids[next++ % ids.size()];
        if (next % 2 == 0) {
            manager.update_heartbeat(id);
        } else {
            manager.update_agent_status(id, std::nullopt, false, 3'600, 2, true);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeartbeatsAndStatusUpdates)->Threads(2)->UseRealTime();

// The whole list, read in the pages the session list answers with.
void BM_ListSessions(benchmark::State& state) {
    auto& manager = sessions().manager;
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        for (std::optional<ostrivo::util::Uuid> from = ostrivo::util::Uuid(); from;) {
            auto page = manager.list_sessions(*from, 250);
            listed += page.sessions.size();
            benchmark::DoNotOptimize(page.sessions.data());
            from = page.next;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["sessions"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ListSessions)->Threads(2)->UseRealTime();

std::optional<SupportCodeManager> codes;

void BM_CreateCode(benchmark::State& state) {
    if (state.thread_index() == 0) {
        codes.emplace("wss://localhost:3002/ws/support");
        for (int i = 0; i < issued_codes; ++i) codes->create_code({});
    }
    const ostrivo::support_codes::CreateCodeRequest request{.technician_name = "Technician"};
    for (auto _ : state) {
        auto code = codes->create_code(request);
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(state.iterations());
}
// A fixed number of creations keeps the registry near 100,000 codes: each
// thread adds 10,000.
BENCHMARK(BM_CreateCode)->Threads(2)->Iterations(10'000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
