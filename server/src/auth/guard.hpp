#pragma once
// The route guard: gives effect to the rule each route was registered with (who may
// call it) once authentication is on, keeps the attempt limits on support-code
// look-ups, and adds the login route that issues tokens.

#include "auth/accounts.hpp"
#include "auth/settings.hpp"
#include "http/router.hpp"
#include "store/code_store.hpp"

#include <memory>

namespace ostrivo::auth {

class Guard {
public:
    Guard(const Settings& settings, std::shared_ptr<Accounts> accounts, std::shared_ptr<store::CodeStore> codes);

    // Adds POST /api/auth/login and POST /api/auth/logout, answers GET /api/auth/mode
    // for authentication on, and checks every request to `router` against its route's
    // rule, routes added later included.
    void protect(http::Router& router) const;

    struct State;  // what the checks share; defined with them

private:
    std::shared_ptr<State> state_;
};

}  // namespace ostrivo::auth
