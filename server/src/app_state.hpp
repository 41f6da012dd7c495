#pragma once
// The shared application state: handles to the two registries. Copies are cheap and
// share the registries, so every handler and connection holds its own copy.

#include "session/session_manager.hpp"
#include "support_codes/support_code_manager.hpp"

namespace ostrivo {

struct AppState {
    session::SessionManager sessions;
    support_codes::SupportCodeManager support_codes;
};

}  // namespace ostrivo
