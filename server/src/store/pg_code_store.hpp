#pragma once
// Support codes in a PostgreSQL database that several servers share: a code created on
// one is seen, validated, cancelled and used on all of them, numbers are never handed
// out twice at once, and codes outlive a restart. The rules are the registry's: the
// same states, time to live and retention, worked out in the statements themselves so
// that every server sees a code the same way at the same moment. A cancel reaches the
// agents using the code on every server through a notification.

#include "store/code_store.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrivo::store {

namespace pg {
class Database;
}

struct PgCodeSettings {
    std::string support_url;
    support_codes::CodeLifetimes lifetimes;
    // This server among those sharing the database: codes its agents were using when it
    // ended without releasing them are completed at its next start.
    std::string holder;
};

class PgCodeStore final : public CodeStore {
public:
    // Registers for the database's notifications: before the database is started.
    PgCodeStore(std::shared_ptr<pg::Database> database, PgCodeSettings settings);

    // Completes the codes that this server's agents were still using when it last ended
    // without releasing them (a crash); the number of codes. Runs on the calling thread:
    // at start-up, before serving.
    std::size_t complete_abandoned_codes();

    awaitable<std::optional<SupportCode>> create_code(CreateCodeRequest request) override;
    awaitable<CodePage> list_active_codes(std::uint32_t from, std::size_t limit) override;
    awaitable<CodeValidation> validate_code(std::string code) override;
    awaitable<bool> cancel_code(std::string code) override;
    awaitable<std::optional<CodeStatus>> status(std::string code) override;
    awaitable<Admission> admit_agent(std::string code, std::optional<std::string> client_name,
                                     std::optional<std::string> client_machine) override;
    awaitable<void> link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) override;
    awaitable<bool> release_code(std::string code) override;
    std::array<std::size_t, 4> count_by_status() override;
    awaitable<void> refresh_counts() override;

    // The agents on this server to tell when a code is cancelled, by code number.
    struct Watchers {
        std::mutex mutex;
        std::unordered_map<std::uint32_t, std::vector<util::Notice>> by_code;

        void watch(std::uint32_t number, util::Notice notice);
        void tell(std::uint32_t number);
        void forget_ended(std::uint32_t number);
        std::vector<std::uint32_t> watched();
    };

private:
    // The latest count by status, for /metrics.
    struct Counts {
        std::mutex mutex;
        std::array<std::size_t, 4> by_status{};
    };

    std::shared_ptr<pg::Database> database_;
    const PgCodeSettings settings_;
    std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace ostrivo::store
