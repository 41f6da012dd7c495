#pragma once
// The support-code registry of this process behind the code store interface, for the
// callers that already take a CodeStore while the relay still holds the registry.

#include "store/code_store.hpp"

namespace ostrivo::store {

class ManagerCodeStore final : public CodeStore {
public:
    explicit ManagerCodeStore(support_codes::SupportCodeManager codes) : codes_(std::move(codes)) {}

    awaitable<std::optional<SupportCode>> create_code(CreateCodeRequest request) override {
        co_return codes_.create_code(request);
    }
    awaitable<CodePage> list_active_codes(std::uint32_t from, std::size_t limit) override {
        co_return codes_.list_active_codes(from, limit);
    }
    awaitable<CodeValidation> validate_code(std::string code) override { co_return codes_.validate_code(code); }
    awaitable<bool> cancel_code(std::string code) override { co_return codes_.cancel_code(code); }
    awaitable<std::optional<CodeStatus>> status(std::string code) override { co_return codes_.status(code); }

    // The registry connects the code and links the session in one step: at the link.
    awaitable<AgentAdmission> admit_agent(std::string code, std::optional<std::string>,
                                          std::optional<std::string>) override {
        if (!codes_.status(code)) co_return AgentAdmission::unknown;
        co_return codes_.is_refused(code) ? AgentAdmission::refused : AgentAdmission::connected;
    }
    awaitable<bool> link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) override {
        co_return codes_.attach_agent(code, std::nullopt, std::nullopt, session_id, std::move(on_cancel));
    }
    awaitable<bool> release_code(std::string code) override { co_return codes_.release_code(code); }

    std::array<std::size_t, 4> count_by_status() override { return codes_.count_by_status(); }

private:
    support_codes::SupportCodeManager codes_;
};

}  // namespace ostrivo::store
