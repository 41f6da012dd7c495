#pragma once
// The route guard: who may use which route once authentication is on, the attempt
// limits on support-code look-ups, and the login route that issues tokens.

#include "auth/accounts.hpp"
#include "auth/settings.hpp"
#include "http/router.hpp"
#include "support_codes/support_code_manager.hpp"

#include <memory>

namespace ostrivo::auth {

class Guard {
public:
    Guard(const Settings& settings, std::shared_ptr<Accounts> accounts, support_codes::SupportCodeManager codes);

    // Puts the checks in front of the routes already in `router`, answers
    // GET /api/auth/mode for authentication on, and adds POST /api/auth/login and
    // POST /api/auth/logout. Routes added later are not guarded.
    void protect(http::Router& router) const;

    struct State;  // what the checks share; defined with them

private:
    std::shared_ptr<State> state_;
};

}  // namespace ostrivo::auth
