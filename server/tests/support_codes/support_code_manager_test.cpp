#include "support_codes/support_code_manager.hpp"
#include "registry_use.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace ostrivo::support_codes {
namespace {

constexpr std::string_view support_url = "wss://support.example.com/ws/support";

class SupportCodes : public testing::Test {
protected:
    // Returns a value, so it cannot use ASSERT, which needs a void function. A failed creation is
    // recorded and the test goes on with an empty SupportCode.
    SupportCode create(std::optional<std::string> name = std::nullopt) {
        auto code = manager.create_code({.technician_name = std::move(name)});
        EXPECT_TRUE(code.has_value());
        return code.value_or(SupportCode{});
    }

    bool listed(const std::string& code) const {
        for (const auto& active : active_codes(manager)) {
            if (active.code == code) return true;
        }
        return false;
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty registry.
    SupportCodeManager manager{std::string(support_url)};
};

TEST_F(SupportCodes, NewRegistryListsNothingAndKnowsNoCode) {
    EXPECT_TRUE(active_codes(manager).empty());
    for (std::string_view code : {"100000", "555555", "999998", "", "abc"}) {
        EXPECT_EQ(manager.validate_code(code),
                  (CodeValidation{.valid = false, .error = "Invalid code"}))
            << code;
    }
}

TEST_F(SupportCodes, CreatedCodesAreSixDigitsInRangeAndPending) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const auto code = create();
        // ASSERT rather than EXPECT, so that a code of the wrong length ends the test before stoi
        // reads it.
        ASSERT_EQ(code.code.size(), 6u) << code.code;
        const int number = std::stoi(code.code);
        EXPECT_GE(number, 100000) << code.code;
        EXPECT_LE(number, 999998) << code.code;
        // The second member of the insert result is false for a text already in the set, which is
        // how a repeated code shows.
        EXPECT_TRUE(seen.insert(code.code).second) << code.code;
        EXPECT_EQ(code.status, CodeStatus::pending);
        EXPECT_EQ(code.client_name, std::nullopt);
        EXPECT_EQ(code.client_machine, std::nullopt);
        EXPECT_EQ(code.connected_at, std::nullopt);
        // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash),
        // where a UUID carries its version.
        EXPECT_EQ(code.session_id.to_string()[14], '4');
    }
    EXPECT_EQ(active_codes(manager).size(), seen.size());
}

TEST_F(SupportCodes, CreatedByComesFromTheTechnicianName) {
    struct Case {
        CreateCodeRequest request;
        std::string created_by;
    };
    // The technician id never stands in for the name, and an empty name is kept as given: only a
    // missing one becomes "Unknown".
    const Case cases[] = {
        {{}, "Unknown"},
        {{.technician_id = "tech-7"}, "Unknown"},
        {{.technician_name = ""}, ""},
        {{.technician_name = "Dana"}, "Dana"},
        {{.technician_id = "tech-7", .technician_name = "Dana"}, "Dana"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.create_code(c.request)->created_by, c.created_by);
    }
}

TEST_F(SupportCodes, FreshCodeValidatesWithItsOwnSessionIdUntilLinked) {
    const auto code = create();
    EXPECT_EQ(manager.validate_code(code.code),
              (CodeValidation{.valid = true,
                              .session_id = code.session_id.to_string(),
                              .server_url = std::string(support_url)}));

    const auto session = util::Uuid::random_v4();
    const auto before = util::now_utc();
    EXPECT_TRUE(attach_agent(manager, code.code, "Front desk PC", "agent-42", session, {}));

    EXPECT_EQ(manager.validate_code(code.code).session_id, session.to_string());
    const auto active = active_codes(manager);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].status, CodeStatus::connected);
    EXPECT_EQ(active[0].client_name, "Front desk PC");
    EXPECT_EQ(active[0].client_machine, "agent-42");
    ASSERT_TRUE(active[0].connected_at.has_value());
    EXPECT_GE(*active[0].connected_at, before);
    EXPECT_EQ(active[0].created_at, code.created_at);
    EXPECT_EQ(active[0].created_by, code.created_by);
}

// Each case drives a fresh code through some operations and then checks
// every observable answer about it.
struct LifecycleCase {
    // Also becomes the suffix of the test name, so it must be unique and made of letters, digits
    // or underscores.
    std::string name;
    std::function<void(SupportCodeManager&, const std::string&)> drive;
    bool cancel_answer;  // the answer of one further cancel_code
    CodeStatus status_after_cancel;

    // GoogleTest finds this by argument-dependent lookup and prints the case by its name instead
    // of dumping the bytes of the struct.
    friend void PrintTo(const LifecycleCase& c, std::ostream* out) { *out << c.name; }
};

class Lifecycle : public testing::TestWithParam<LifecycleCase> {};

TEST_P(Lifecycle, StatusDecidesValidationListingAndCancellation) {
    const auto& c = GetParam();
    SupportCodeManager manager{std::string(support_url)};
    const auto code = manager.create_code({})->code;
    c.drive(manager, code);

    // This cancel comes before all the other checks, so they see the status after it and not the
    // one that drive left behind.
    EXPECT_EQ(manager.cancel_code(code), c.cancel_answer);
    const bool active = c.status_after_cancel == CodeStatus::pending ||
                        c.status_after_cancel == CodeStatus::connected;
    const auto validation = manager.validate_code(code);
    EXPECT_EQ(validation.valid, active);
    if (active) {
        EXPECT_EQ(validation.error, std::nullopt);
    } else {
        EXPECT_EQ(validation, (CodeValidation{.valid = false,
                                              .error = "This code has expired or been used"}));
    }
    // Compares two yes-or-no answers: a completed code must not report cancelled, though its exact
    // status is not checked here. Validation cannot tell the two apart, as both give the same
    // error text.
    EXPECT_EQ(manager.status(code) == CodeStatus::cancelled, c.status_after_cancel == CodeStatus::cancelled);
    const auto listed = active_codes(manager);
    EXPECT_EQ(listed.size(), active ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Lifecycle,
    testing::Values(
        LifecycleCase{"Pending", [](auto&, auto&) {}, true, CodeStatus::cancelled},
        LifecycleCase{"Connected",
                      [](auto& m, auto& c) { attach_agent(m, c, "n", "m", util::Uuid::random_v4(), {}); }, true,
                      CodeStatus::cancelled},
        LifecycleCase{"AlreadyCancelled", [](auto& m, auto& c) { m.cancel_code(c); }, false,
                      CodeStatus::cancelled},
        LifecycleCase{"Completed", [](auto& m, auto& c) { m.release_code(c); }, false,
                      CodeStatus::completed},
        LifecycleCase{"CompletedThenUsedAgain",
                      [](auto& m, auto& c) {
                          m.release_code(c);
                          attach_agent(m, c, "n", "m", util::Uuid::random_v4(), {});
                      },
                      true, CodeStatus::cancelled},
        LifecycleCase{"CancelledThenReleased",
                      [](auto& m, auto& c) {
                          m.cancel_code(c);
                          m.release_code(c);
                      },
                      false, CodeStatus::cancelled}),
    [](const auto& info) { return info.param.name; });

TEST_F(SupportCodes, FinishingKeepsEveryOtherField) {
    const auto code = create("Dana");
    attach_agent(manager, code.code, "PC", "agent", util::Uuid::random_v4(), {});
    manager.release_code(code.code);
    // The record stays in the registry for good: using it again brings it back.
    attach_agent(manager, code.code, std::nullopt, std::nullopt, code.session_id, {});
    const auto active = active_codes(manager);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].created_by, "Dana");
    EXPECT_EQ(active[0].session_id, code.session_id);
    EXPECT_EQ(active[0].client_name, std::nullopt);  // replaced with what was given
}

TEST_F(SupportCodes, CodesAreComparedByteForByte) {
    const auto code = create().code;
    const std::string near_misses[] = {
        " " + code, code + " ", "0" + code, code + "0", code.substr(0, 5), "+" + code,
        code + std::string(1, '\0'),
    };
    for (const auto& text : near_misses) {
        EXPECT_EQ(manager.validate_code(text).error, "Invalid code") << text;
        EXPECT_FALSE(manager.cancel_code(text)) << text;
        manager.release_code(text);
        attach_agent(manager, text, "n", "m", util::Uuid::random_v4(), {});
    }
    // None of those touched the real code.
    EXPECT_EQ(manager.validate_code(code).session_id, active_codes(manager)[0].session_id.to_string());
    EXPECT_EQ(active_codes(manager)[0].status, CodeStatus::pending);
}

TEST_F(SupportCodes, UnknownCodesChangeNothing) {
    EXPECT_FALSE(manager.cancel_code("123456"));
    EXPECT_NE(manager.status("123456"), CodeStatus::cancelled);
    attach_agent(manager, "123456", "n", "m", util::Uuid::random_v4(), {});
    manager.release_code("123456");
    EXPECT_TRUE(active_codes(manager).empty());
    EXPECT_EQ(manager.validate_code("123456").error, "Invalid code");
}

// What an agent connection keeps with the code: told once of a cancel, on its own
// io_context, and only while it lives.
struct AgentConnection {
    // Atomic because the count is raised by whichever thread runs the io_context.
    std::atomic<int> told = 0;
    static void cancelled(std::shared_ptr<AgentConnection> agent) { ++agent->told; }
};

// Binds the agent to the context's executor, so the handler runs only when that context is run.
util::Notice notice_to(const std::shared_ptr<AgentConnection>& agent, boost::asio::io_context& context) {
    return util::Notice::to<AgentConnection, &AgentConnection::cancelled>(agent, context.get_executor());
}

TEST_F(SupportCodes, AttachedAgentsAreToldOfACancelAndAnAttachAfterItIsRefused) {
    boost::asio::io_context context;
    const auto code = create().code;
    auto first = std::make_shared<AgentConnection>(), second = std::make_shared<AgentConnection>();
    auto gone = std::make_shared<AgentConnection>();
    EXPECT_TRUE(attach_agent(manager, code, "PC", "agent-1", util::Uuid::random_v4(), notice_to(first, context)));
    EXPECT_TRUE(attach_agent(manager, code, "PC", "agent-2", util::Uuid::random_v4(), notice_to(second, context)));
    EXPECT_TRUE(attach_agent(manager, code, "PC", "agent-3", util::Uuid::random_v4(), notice_to(gone, context)));
    const std::weak_ptr<AgentConnection> gone_weak = gone;
    gone.reset();
    EXPECT_EQ(first->told, 0);

    EXPECT_TRUE(manager.cancel_code(code));
    EXPECT_EQ(first->told, 0) << "told on the connection's own io_context, not the canceller's thread";
    context.run();
    EXPECT_EQ(first->told, 1);
    EXPECT_EQ(second->told, 1);
    EXPECT_TRUE(gone_weak.expired()) << "the registry holds an agent connection only weakly";

    auto late = std::make_shared<AgentConnection>();
    EXPECT_FALSE(attach_agent(manager, code, "PC", "agent-4", util::Uuid::random_v4(), notice_to(late, context)));
    EXPECT_EQ(manager.status(code), CodeStatus::cancelled);
    EXPECT_FALSE(manager.release_code(code)) << "a cancelled code is not completed by an agent leaving";
}

// A cancel racing an agent's attach: the agent is refused or told, never left connected
// with a cancelled code.
TEST_F(SupportCodes, ACancelRacingAnAttachEitherRefusesOrTellsTheAgent) {
    boost::asio::io_context context;
    for (int round = 0; round < 500; ++round) {
        const auto code = create().code;
        auto agent = std::make_shared<AgentConnection>();
        bool attached = false;
        std::thread connecting([&] {
            attached = attach_agent(manager, code, "PC", "agent", util::Uuid::random_v4(), notice_to(agent, context));
        });
        EXPECT_TRUE(manager.cancel_code(code));
        connecting.join();
        context.restart();
        context.run();
        EXPECT_EQ(attached ? 1 : 0, agent->told.load()) << "round " << round;
        EXPECT_EQ(manager.status(code), CodeStatus::cancelled);
    }
}

TEST_F(SupportCodes, CopiesShareTheRegistry) {
    SupportCodeManager copy = manager;
    const auto code = create();
    EXPECT_TRUE(copy.cancel_code(code.code));
    EXPECT_EQ(manager.status(code.code), CodeStatus::cancelled);
}

TEST(SupportCodeRange, UsingUpEveryCodeEndsCreationWithoutRepeats) {
    // A narrow range makes the last free codes rare enough that creation has
    // to fall back from random draws to its scan.
    constexpr CodeRange range{.first = 500000, .last = 501999};
    SupportCodeManager manager{std::string(support_url), range};
    std::set<std::string> issued;
    // Both ends are included, so this asks for 501999 - 500000 + 1 = 2000 codes, exactly as many
    // as the range holds.
    for (std::uint32_t i = range.first; i <= range.last; ++i) {
        const auto code = manager.create_code({});
        ASSERT_TRUE(code.has_value()) << "only " << issued.size() << " issued";
        EXPECT_TRUE(issued.insert(code->code).second) << code->code;
    }
    // The set sorts by text, which matches the numeric order because all codes have six digits.
    EXPECT_EQ(*issued.begin(), "500000");
    EXPECT_EQ(*issued.rbegin(), "501999");
    EXPECT_EQ(manager.create_code({}), std::nullopt);
    // Cancelled and completed codes are never issued again either.
    manager.release_code("500000");
    manager.cancel_code("500001");
    EXPECT_EQ(manager.create_code({}), std::nullopt);
}

TEST(SupportCodeRange, RefusesRangesOutsideSixDigits) {
    // The first range starts below six digits, the second ends one past 999998, the highest code
    // accepted, and the third is reversed as well as too low.
    for (CodeRange range : {CodeRange{99999, 100010}, CodeRange{999990, 999999}, CodeRange{200, 100}}) {
        EXPECT_THROW(SupportCodeManager("wss://h/ws/support", range), std::invalid_argument);
    }
}

TEST(SupportCodeConcurrency, ConcurrentCreationsNeverShareACode) {
    // Two threads compete for a small range until it runs out: every code of
    // the range must come out exactly once.
    constexpr CodeRange range{.first = 700000, .last = 703999};
    SupportCodeManager manager{std::string(support_url), range};
    // One list for each thread, so the creators need no lock of their own.
    std::vector<std::string> created[2];
    auto creator = [&](std::vector<std::string>& out) {
        // Ends when create_code returns no code, which means that the range is used up.
        while (auto code = manager.create_code({})) {
            out.push_back(code->code);
            EXPECT_TRUE(manager.validate_code(code->code).valid);
        }
    };
    // std::thread copies its arguments, so std::ref is needed for the creator to fill the list
    // declared here.
    std::thread first(creator, std::ref(created[0]));
    std::thread second(creator, std::ref(created[1]));
    first.join();
    second.join();

    std::set<std::string> all(created[0].begin(), created[0].end());
    all.insert(created[1].begin(), created[1].end());
    // A code issued to both threads, or twice to one, would count once in the set but twice in the
    // sum.
    EXPECT_EQ(all.size(), created[0].size() + created[1].size());
    // 703999 - 700000 + 1 = 4000 codes, so none was skipped either.
    EXPECT_EQ(all.size(), range.last - range.first + 1);
}

}  // namespace
}  // namespace ostrivo::support_codes
