#pragma once
// The account cases every store passes alike, written once and run against each store
// (INSTANTIATE_TYPED_TEST_SUITE_P with a backend). A backend's open() gives another
// connection to the same database, as a second server or the account tool has. A
// store that tells of its changes tells on a thread of its own: what another
// connection changed is waited for, within the two seconds every server is given.

#include "auth/accounts.hpp"
#include "store/account_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ostrivo::store {

// True once `condition` holds, polled until two seconds have passed.
inline bool within_two_seconds(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

template <class Backend>
class AccountStoreCases : public ::testing::Test {
protected:
    Backend backend;
};

TYPED_TEST_SUITE_P(AccountStoreCases);

TYPED_TEST_P(AccountStoreCases, AddsFindsListsChangesAndRemoves) {
    const auto db = this->backend.open();
    EXPECT_TRUE(db->add({"zoe", "admin", "hash-z", "s1"}));
    EXPECT_TRUE(db->add({"al", "technician", "hash-a", "s2"}));
    EXPECT_TRUE(db->add({"Bo", "technician", "hash-b", "s5"}));
    EXPECT_FALSE(db->add({"al", "admin", "other", "s3"}));  // the name is taken

    const auto al = db->find("al");
    ASSERT_TRUE(al);
    EXPECT_EQ(al->role, "technician");
    EXPECT_EQ(al->password_hash, "hash-a");
    EXPECT_EQ(al->stamp, "s2");
    EXPECT_FALSE(db->find("AL"));

    // In byte order, whatever the database's collation.
    std::vector<std::string> names;
    for (const auto& account : db->list()) names.push_back(account.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Bo", "al", "zoe"}));

    EXPECT_TRUE(db->set_password("al", "hash-b", "s4"));
    EXPECT_EQ(db->find("al")->stamp, "s4");
    EXPECT_EQ(db->find("al")->password_hash, "hash-b");
    EXPECT_FALSE(db->set_password("nobody", "h", "s"));

    EXPECT_TRUE(db->remove("al"));
    EXPECT_FALSE(db->remove("al"));
    EXPECT_FALSE(db->find("al"));
}

TYPED_TEST_P(AccountStoreCases, NamesAreDataNotSql) {
    const auto db = this->backend.open();
    for (const std::string name : {"x'); DROP TABLE accounts; --", "$1", "a\"b", "j.müller"}) {
        EXPECT_TRUE(db->add({name, "technician", "h", "s"})) << name;
        EXPECT_EQ(db->find(name)->name, name);
    }
    EXPECT_EQ(db->list().size(), 4u);
}

TYPED_TEST_P(AccountStoreCases, RevisionMovesWithWritesOfAnyConnection) {
    const auto server = this->backend.open();
    const auto tool = this->backend.open();
    const auto before = server->revision();
    EXPECT_EQ(server->revision(), before);
    tool->add({"al", "technician", "h", "s"});
    EXPECT_TRUE(within_two_seconds([&] { return server->revision() != before; }));
    const auto after_other = server->revision();
    server->add({"bo", "technician", "h", "s"});
    EXPECT_NE(server->revision(), after_other);
}

TYPED_TEST_P(AccountStoreCases, StampsFollowPasswordChangesAndRemovalThroughAnotherConnection) {
    auth::Accounts server(this->backend.open());
    auth::Accounts tool(this->backend.open());

    ASSERT_TRUE(tool.add("al", auth::Role::technician, "first password"));
    const auto account = server.check_password("al", "first password");
    ASSERT_TRUE(account);
    EXPECT_TRUE(within_two_seconds([&] { return server.is_current("al", account->stamp); }));
    EXPECT_FALSE(server.check_password("al", "wrong password"));
    EXPECT_FALSE(server.check_password("nobody", "first password"));

    ASSERT_TRUE(tool.change_password("al", "second password"));
    EXPECT_TRUE(within_two_seconds([&] { return !server.is_current("al", account->stamp); }));
    const auto changed = server.check_password("al", "second password");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(within_two_seconds([&] { return server.is_current("al", changed->stamp); }));
    EXPECT_FALSE(tool.change_password("nobody", "second password"));

    // A removed account that comes back under the same name has a new stamp.
    ASSERT_TRUE(tool.remove("al"));
    EXPECT_TRUE(within_two_seconds([&] { return !server.is_current("al", changed->stamp); }));
    ASSERT_TRUE(tool.add("al", auth::Role::technician, "second password"));
    const auto again = tool.check_password("al", "second password");
    ASSERT_TRUE(again);
    EXPECT_TRUE(within_two_seconds([&] { return server.is_current("al", again->stamp); }));
    EXPECT_FALSE(server.is_current("al", changed->stamp));
}

TYPED_TEST_P(AccountStoreCases, RevokedTokensAreSeenByEveryConnectionUntilTheyExpire) {
    auth::Accounts server(this->backend.open());
    auth::Accounts other(this->backend.open());
    const auto now = auth::unix_now();
    const auth::Claims claims{.subject = "al", .expires_at = now + 600};

    EXPECT_FALSE(server.is_revoked("token-a"));
    other.revoke("token-a", claims);
    EXPECT_TRUE(other.is_revoked("token-a"));  // where it was signed out, at once
    EXPECT_TRUE(within_two_seconds([&] { return server.is_revoked("token-a"); }));
    EXPECT_FALSE(server.is_revoked("token-b"));
    other.revoke("token-a", claims);  // twice is no error
    EXPECT_TRUE(other.is_revoked("token-a"));

    // Only a digest is stored, never the token; entries past their expiry and leeway go.
    const auto raw = this->backend.open();
    EXPECT_EQ(raw->revoked_tokens(now), std::vector<std::string>{auth::token_digest("token-a")});
    EXPECT_EQ(auth::token_digest("token-a").size(), 64u);
    EXPECT_TRUE(raw->revoked_tokens(now + 600 + auth::clock_leeway + 1).empty());
    raw->revoke_token("long-gone", now - 10);
    raw->revoke_token("still-valid", now + 10);
    auto left = raw->revoked_tokens(0);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{auth::token_digest("token-a"), "still-valid"}));
}

REGISTER_TYPED_TEST_SUITE_P(AccountStoreCases, AddsFindsListsChangesAndRemoves, NamesAreDataNotSql,
                            RevisionMovesWithWritesOfAnyConnection,
                            StampsFollowPasswordChangesAndRemovalThroughAnotherConnection,
                            RevokedTokensAreSeenByEveryConnectionUntilTheyExpire);

}  // namespace ostrivo::store
