#pragma once
// The shared application state: handles to the session registry and the support-code
// store. Copies are cheap and share them, so every handler and connection holds its own
// copy.

#include "session/session_manager.hpp"
#include "store/code_store.hpp"

#include <memory>

namespace ostrivo {

struct AppState {
    session::SessionManager sessions;
    std::shared_ptr<store::CodeStore> support_codes;
};

}  // namespace ostrivo
