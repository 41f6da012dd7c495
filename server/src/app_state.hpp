#pragma once
// The shared application state: handles to the session registry, the support-code
// store and, in cluster mode, this node of the cluster. Copies are cheap and share
// them, so every handler and connection holds its own copy.

#include "session/session_manager.hpp"
#include "store/code_store.hpp"

#include <memory>

namespace ostrivo {

namespace cluster {
class Node;
}

struct AppState {
    session::SessionManager sessions;
    std::shared_ptr<store::CodeStore> support_codes;
    std::shared_ptr<cluster::Node> cluster;  // null when cluster mode is off
};

}  // namespace ostrivo
