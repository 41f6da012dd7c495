#include "store/memory_code_store.hpp"

namespace ostrivo::store {

awaitable<std::optional<SupportCode>> MemoryCodeStore::create_code(CreateCodeRequest request) {
    co_return registry_.create_code(request);
}

awaitable<CodePage> MemoryCodeStore::list_active_codes(std::uint32_t from, std::size_t limit) {
    co_return registry_.list_active_codes(from, limit);
}

awaitable<CodeValidation> MemoryCodeStore::validate_code(std::string code) { co_return registry_.validate_code(code); }

awaitable<bool> MemoryCodeStore::cancel_code(std::string code) { co_return registry_.cancel_code(code); }

awaitable<std::optional<CodeStatus>> MemoryCodeStore::status(std::string code) { co_return registry_.status(code); }

awaitable<Admission> MemoryCodeStore::admit_agent(std::string code, std::optional<std::string> client_name,
                                                  std::optional<std::string> client_machine) {
    co_return registry_.admit_agent(code, std::move(client_name), std::move(client_machine));
}

awaitable<void> MemoryCodeStore::link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) {
    registry_.link_session(code, session_id, std::move(on_cancel));
    co_return;
}

awaitable<bool> MemoryCodeStore::release_code(std::string code) { co_return registry_.release_code(code); }

}  // namespace ostrivo::store
