#pragma once
// Support codes in this process's memory: the registry itself, answering at once.

#include "store/code_store.hpp"

namespace ostrivo::store {

class MemoryCodeStore final : public CodeStore {
public:
    explicit MemoryCodeStore(support_codes::SupportCodeManager registry) : registry_(std::move(registry)) {}

    awaitable<std::optional<SupportCode>> create_code(CreateCodeRequest request) override;
    awaitable<CodePage> list_active_codes(std::uint32_t from, std::size_t limit) override;
    awaitable<CodeValidation> validate_code(std::string code) override;
    awaitable<bool> cancel_code(std::string code) override;
    awaitable<std::optional<CodeStatus>> status(std::string code) override;
    awaitable<Admission> admit_agent(std::string code, std::optional<std::string> client_name,
                                     std::optional<std::string> client_machine) override;
    awaitable<void> link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) override;
    awaitable<bool> release_code(std::string code) override;
    std::array<std::size_t, 4> count_by_status() override { return registry_.count_by_status(); }

private:
    support_codes::SupportCodeManager registry_;
};

}  // namespace ostrivo::store
