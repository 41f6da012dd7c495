#include "cluster/peer_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrivo::cluster {
namespace {

const std::string secret(40, 's');
constexpr std::int64_t now = 1'800'000'000;

TEST(PeerTokens, VerifiesOnlyItsOwnTokensInDate) {
    const PeerTokens tokens(secret);
    const PeerClaims viewer{.node = "node-a", .request = "GET /ws/viewer?session_id=1", .technician = "alice"};
    const PeerClaims plain{.node = "node-b", .request = "GET /api/sessions"};
    const auto good = tokens.mint_at(viewer, now);
    auto tampered = good;
    tampered[2] = tampered[2] == '0' ? '1' : '0';

    const struct {
        const char* label;
        std::string token;
        std::int64_t at;
        std::optional<PeerClaims> expected;
    } cases[] = {
        {"good, with a technician", good, now, viewer},
        {"good, without one", tokens.mint_at(plain, now), now + 30, plain},
        {"other secret", PeerTokens(std::string(40, 't')).mint_at(viewer, now), now, std::nullopt},
        {"expired", good, now + 70, std::nullopt},
        {"from too far ahead", good, now - 120, std::nullopt},
        {"tampered", tampered, now, std::nullopt},
        {"garbage", "not a token", now, std::nullopt},
        {"empty", "", now, std::nullopt},
        {"signature only", good.substr(good.find('.')), now, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens.verify_at(c.token, c.at), c.expected) << c.label;
}

TEST(PeerTokens, ATokenMintedNowIsGoodNow) {
    const PeerTokens tokens(secret);
    const PeerClaims claims{.node = "node-a", .request = "GET /api/sessions"};
    EXPECT_EQ(tokens.verify(tokens.mint(claims)), claims);
}

}  // namespace
}  // namespace ostrivo::cluster
