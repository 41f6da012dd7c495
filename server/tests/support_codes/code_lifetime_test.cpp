// Expiry and removal of support codes, on a clock the tests move by hand.

#include "support_codes/support_code_manager.hpp"
#include "registry_use.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

namespace ostrivo::support_codes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view support_url = "wss://support.example.com/ws/support";

bool listed(const SupportCodeManager& manager, const std::string& code) {
    const auto active = active_codes(manager);
    return std::any_of(active.begin(), active.end(), [&](const SupportCode& c) { return c.code == code; });
}

// What the registry says about a code: "valid", "used" ("This code has expired
// or been used") or "invalid" ("Invalid code").
std::string answer(const SupportCodeManager& manager, const std::string& code) {
    const auto validation = manager.validate_code(code);
    if (validation.valid) return "valid";
    if (validation.error == "This code has expired or been used") return "used";
    if (validation.error == "Invalid code") return "invalid";
    return "unexpected: " + validation.error.value_or("(none)");
}

class CodeLifetime : public testing::Test {
protected:
    SupportCodeManager make(CodeLifetimes lifetimes, CodeRange range = {}) {
        return SupportCodeManager(std::string(support_url), range, lifetimes, [this] { return now; });
    }

    static std::string create(SupportCodeManager& manager) {
        const auto code = manager.create_code({});
        EXPECT_TRUE(code.has_value());
        return code ? code->code : std::string();
    }

    Clock::time_point now = Clock::time_point() + 1000h;
};

TEST_F(CodeLifetime, APendingCodeExpiresAfterItsTimeToLiveAndIsRemovedAfterTheRetention) {
    auto manager = make({.ttl = 60s, .retention = 300s});
    const auto code = create(manager);
    const auto created = now;

    struct Moment {
        std::chrono::seconds after;  // since creation
        std::string answer;
        bool refused;  // an agent presenting it is turned away
    };
    const Moment moments[] = {
        {0s, "valid", false},   {59s, "valid", false},  {60s, "used", true},
        {200s, "used", true},   {359s, "used", true},   {360s, "invalid", false},
    };
    for (const auto& m : moments) {
        now = created + m.after;
        SCOPED_TRACE(testing::Message() << m.after.count() << " s after creation");
        EXPECT_EQ(answer(manager, code), m.answer);
        EXPECT_EQ(listed(manager, code), m.answer == "valid");
        EXPECT_EQ(is_refused(manager, code), m.refused);
        EXPECT_NE(manager.status(code), CodeStatus::cancelled);
        if (m.answer != "valid") {
            // Neither an expired nor a removed code can be cancelled, and trying changes nothing.
            EXPECT_FALSE(manager.cancel_code(code));
            EXPECT_EQ(answer(manager, code), m.answer);
        }
    }
}

TEST_F(CodeLifetime, ZeroMeansNeverForBoth) {
    auto manager = make({});
    const auto pending = create(manager);
    const auto completed = create(manager);
    manager.release_code(completed);
    now += 24h * 3650;
    EXPECT_EQ(answer(manager, pending), "valid");
    EXPECT_EQ(answer(manager, completed), "used");
}

TEST_F(CodeLifetime, AConnectedCodeNeverExpiresWhileItsAgentIsConnected) {
    auto manager = make({.ttl = 60s, .retention = 300s});
    const auto code = create(manager);
    now += 30s;
    attach_agent(manager, code, "PC", "agent", util::Uuid::random_v4(), {});
    now += 24h;
    EXPECT_EQ(answer(manager, code), "valid");
    EXPECT_TRUE(listed(manager, code));
    EXPECT_FALSE(is_refused(manager, code));

    EXPECT_TRUE(manager.release_code(code));
    EXPECT_EQ(answer(manager, code), "used");
    now += 299s;
    EXPECT_EQ(answer(manager, code), "used");
    now += 1s;
    EXPECT_EQ(answer(manager, code), "invalid");
}

// Each case finishes a fresh code in one way at a known moment; the code is
// removed exactly one retention later.
struct FinishCase {
    std::string name;
    // Drives the code, moving the clock as it goes; answers the moment it finished.
    std::function<Clock::time_point(SupportCodeManager&, const std::string&, Clock::time_point&)> finish;
    bool cancelled;  // status cancelled until removed

    friend void PrintTo(const FinishCase& c, std::ostream* out) { *out << c.name; }
};

class Finishing : public CodeLifetime, public testing::WithParamInterface<FinishCase> {};

TEST_P(Finishing, RemovesTheCodeOneRetentionAfterItFinished) {
    const auto& c = GetParam();
    auto manager = make({.ttl = 100s, .retention = 50s});
    const auto code = create(manager);
    const auto finished = c.finish(manager, code, now);

    for (auto at : {finished, finished + 49s}) {
        now = std::max(now, at);
        EXPECT_EQ(answer(manager, code), "used");
        EXPECT_EQ((manager.status(code) == CodeStatus::cancelled), c.cancelled);
        EXPECT_FALSE(listed(manager, code));
    }
    now = finished + 50s;
    EXPECT_EQ(answer(manager, code), "invalid");
    EXPECT_NE(manager.status(code), CodeStatus::cancelled);
    EXPECT_FALSE(is_refused(manager, code));
    // Operations on a removed code change nothing.
    attach_agent(manager, code, "PC", "agent", util::Uuid::random_v4(), {});
    EXPECT_TRUE(manager.release_code(code));
    EXPECT_EQ(answer(manager, code), "invalid");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Finishing,
    testing::Values(
        FinishCase{"CompletedByItsAgent",
                   [](auto& m, auto& code, auto& now) {
                       attach_agent(m, code, "PC", "agent", util::Uuid::random_v4(), {});
                       now += 500s;  // far past the time to live: connected codes do not expire
                       m.release_code(code);
                       return now;
                   },
                   false},
        FinishCase{"CancelledWhilePending",
                   [](auto& m, auto& code, auto& now) {
                       now += 10s;
                       m.cancel_code(code);
                       return now;
                   },
                   true},
        FinishCase{"Expired", [](auto&, auto&, auto& now) { return now + 100s; }, false},
        // The retention starts when the agent has left, not at the cancellation,
        // so the agent's connection still finds its code cancelled however long it takes.
        FinishCase{"CancelledWhileItsAgentWasConnected",
                   [](auto& m, auto& code, auto& now) {
                       attach_agent(m, code, "PC", "agent", util::Uuid::random_v4(), {});
                       m.cancel_code(code);
                       now += 400s;
                       EXPECT_EQ(m.status(code), CodeStatus::cancelled);
                       EXPECT_FALSE(m.release_code(code));  // stays cancelled
                       return now;
                   },
                   true},
        FinishCase{"CompletedAfterTwoAgentsLeft",
                   [](auto& m, auto& code, auto& now) {
                       attach_agent(m, code, "PC", "agent-1", util::Uuid::random_v4(), {});
                       attach_agent(m, code, "PC", "agent-2", util::Uuid::random_v4(), {});
                       m.release_code(code);
                       now += 400s;
                       EXPECT_EQ(answer(m, code), "used");  // the second agent still holds it
                       m.release_code(code);
                       return now;
                   },
                   false},
        FinishCase{"CompletedAgainAfterReuse",
                   [](auto& m, auto& code, auto& now) {
                       attach_agent(m, code, "PC", "agent", util::Uuid::random_v4(), {});
                       m.release_code(code);
                       now += 40s;
                       // The first retention no longer counts.
                       attach_agent(m, code, "PC", "agent", util::Uuid::random_v4(), {});
                       now += 40s;
                       m.release_code(code);
                       return now;
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodeLifetime, ARemovedCodesNumberIsIssuedAgainAsAFreshCode) {
    auto manager = make({.ttl = 0s, .retention = 60s}, {.first = 400000, .last = 400000});
    const auto first = manager.create_code({.technician_name = "Dana"});
    ASSERT_TRUE(first);
    attach_agent(manager, first->code, "PC", "agent", util::Uuid::random_v4(), {});
    manager.release_code(first->code);
    EXPECT_EQ(manager.create_code({}), std::nullopt);  // the only number is still retained

    now += 60s;
    const auto second = manager.create_code({.technician_name = "Lee"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, "400000");
    EXPECT_EQ(second->status, CodeStatus::pending);
    EXPECT_EQ(second->created_by, "Lee");
    EXPECT_EQ(second->client_name, std::nullopt);
    EXPECT_NE(second->session_id, first->session_id);
    EXPECT_EQ(manager.validate_code("400000").session_id, second->session_id.to_string());
}

TEST_F(CodeLifetime, AnEarlierCodesDueRemovalNeverTouchesItsSuccessor) {
    // The first code's removal as an expired code stays queued for 150 s; its
    // number is issued again at 51 s and must live through that moment.
    auto manager = make({.ttl = 100s, .retention = 50s}, {.first = 400000, .last = 400000});
    const auto start = now;
    const auto first = create(manager);
    now = start + 1s;
    ASSERT_TRUE(manager.cancel_code(first));
    now = start + 51s;
    const auto second = create(manager);
    EXPECT_EQ(second, first);
    const std::chrono::nanoseconds moments[] = {150s, 151s - 1ns};
    for (const auto at : moments) {
        now = start + at;
        manager.release_code("123456");  // a writer on its way sweeps what is due
        EXPECT_EQ(answer(manager, second), "valid");
    }
    now = start + 151s;
    EXPECT_EQ(answer(manager, second), "used");  // its own time to live is over
}

TEST_F(CodeLifetime, NumbersComeFreeInTheOrderTheirRetentionsEnd) {
    auto manager = make({.ttl = 0s, .retention = 100s}, {.first = 400000, .last = 400002});
    const std::string codes[] = {create(manager), create(manager), create(manager)};
    // Finished in the order 2, 0, 1, ten seconds apart.
    const auto start = now;
    manager.release_code(codes[2]);
    now = start + 10s;
    manager.cancel_code(codes[0]);
    now = start + 20s;
    attach_agent(manager, codes[1], "PC", "agent", util::Uuid::random_v4(), {});
    manager.release_code(codes[1]);

    EXPECT_EQ(manager.create_code({}), std::nullopt);
    now = start + 90s;
    for (int i : {2, 0, 1}) {
        now += 10s;
        const auto again = manager.create_code({});
        ASSERT_TRUE(again) << "code " << i;
        EXPECT_EQ(again->code, codes[i]);
        EXPECT_EQ(manager.create_code({}), std::nullopt);
    }
}

TEST_F(CodeLifetime, CreationReusesRemovedCodesInAFullRegistry) {
    // Every code of the range is issued and finished; once their retention is
    // over, a full round of creations finds room again, all of it at once.
    constexpr CodeRange range{.first = 600000, .last = 601999};
    auto manager = make({.ttl = 0s, .retention = 30s}, range);
    std::set<std::string> first_round;
    for (std::uint32_t i = range.first; i <= range.last; ++i) first_round.insert(create(manager));
    for (const auto& code : first_round) manager.release_code(code);
    EXPECT_EQ(manager.create_code({}), std::nullopt);

    now += 30s;
    std::set<std::string> second_round;
    for (std::uint32_t i = range.first; i <= range.last; ++i) {
        const auto code = manager.create_code({});
        ASSERT_TRUE(code) << "after " << second_round.size();
        EXPECT_TRUE(second_round.insert(code->code).second) << code->code;
    }
    EXPECT_EQ(second_round, first_round);
    EXPECT_EQ(manager.create_code({}), std::nullopt);
    EXPECT_EQ(active_codes(manager).size(), second_round.size());
}

TEST_F(CodeLifetime, PagesListEachActiveCodeOnceInAscendingOrder) {
    constexpr CodeRange range{.first = 500000, .last = 500999};
    auto manager = make({.ttl = 60s, .retention = 600s}, range);
    std::set<std::string> active;
    for (int i = 0; i < 600; ++i) {
        const auto code = create(manager);
        // Every third code is finished, every fifth expires: the pages skip both.
        if (i % 3 == 0) manager.release_code(code);
        else if (i % 5 != 0) attach_agent(manager, code, "PC", "agent", util::Uuid::random_v4(), {});
        if (i % 3 != 0 && i % 5 != 0) active.insert(code);
    }
    now += 60s;

    std::vector<std::string> seen;
    std::size_t pages = 0;
    for (std::optional<std::uint32_t> from = 0; from; ++pages) {
        auto page = manager.list_active_codes(*from, 64);
        EXPECT_LE(page.codes.size(), 64u);
        for (const auto& code : page.codes) seen.push_back(code.code);
        // A code created between two pages is listed when its number lies ahead.
        if (pages == 2) active.insert(create(manager));
        from = page.next;
    }
    EXPECT_GE(pages, 600u / 64);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size());
    // The code created mid-list is there when its number came after the pages read before it.
    for (const auto& code : unique) EXPECT_TRUE(active.contains(code)) << code;
    EXPECT_GE(unique.size() + 1, active.size());
}

}  // namespace
}  // namespace ostrivo::support_codes
