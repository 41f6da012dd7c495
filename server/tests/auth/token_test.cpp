// Token verification against tokens minted independently: what is accepted, and every
// way a token must be refused.

#include "auth/token.hpp"
#include "jwt_mint.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrivo::auth {
namespace {

using test::hs256_header;
using test::mint;

// Feeds TokenCodec with tokens that the helpers of jwt_mint.hpp build from a chosen header,
// payload, key and digest. One test runs a table of good and bad tokens, the next reads the claims
// out of accepted ones, and the last goes the other way, signing with the codec and recomputing
// the signature with the helpers. The time is an argument of verify, so nothing here depends on
// the clock.
constexpr std::string_view secret = "0123456789abcdef0123456789abcdef";
// Every time in the claims is written relative to this value, which keeps the limits exact to the
// second.
constexpr std::int64_t now = 1'800'000'000;

// extra_claims goes in unchanged before the closing brace, so it must be empty or start with a
// comma. With `,"exp":5` the payload ends in `"iat":1799999990,"exp":5}`. Doubled braces are fmt's
// way of writing a single one.
std::string payload(std::string_view extra_claims) {
    return fmt::format(R"({{"sub":"alice","name":"Alice A","role":"technician","iat":{}{}}})", now - 10, extra_claims);
}

struct Case {
    // Printed when a row fails, since an encoded token says little to a reader.
    std::string label;
    std::string token;
    bool accepted;
};

// Several refused rows carry a correct HMAC-SHA256 under the shared secret, such as the "none",
// RS256 and lower-case headers, so the header alone must sink them. The two HS512 rows split the
// other way: one names HS512 and is signed with it, the other claims HS256 over an HS512
// signature.
TEST(TokenVerify, AcceptsOnlyGoodHs256TokensInDate) {
    // Starts with a comma, as payload() needs, and lies well in the future for the rows where
    // expiry is not the point.
    const auto exp = fmt::format(R"(,"exp":{})", now + 600);
    // The time rows sit one second to each side of a 30-second leeway: exp at now - 31 is refused
    // and at now - 29 accepted, nbf at now + 31 is refused and at now + 29 accepted. Exactly 30 is
    // not pinned down.
    const std::vector<Case> cases = {
        {"good", mint(hs256_header, payload(exp), secret), true},
        {"header without typ", mint(R"({"alg":"HS256"})", payload(exp), secret), true},
        {"alg none", test::mint_unsigned(payload(exp)), false},
        {"alg none with a signature", mint(R"({"alg":"none"})", payload(exp), secret), false},
        {"HS512", mint(R"({"alg":"HS512","typ":"JWT"})", payload(exp), secret, EVP_sha512()), false},
        {"HS512 signature under an HS256 header", mint(hs256_header, payload(exp), secret, EVP_sha512()), false},
        {"RS256 header", mint(R"({"alg":"RS256"})", payload(exp), secret), false},
        {"alg in lower case", mint(R"({"alg":"hs256"})", payload(exp), secret), false},
        {"unknown critical extension", mint(R"({"alg":"HS256","crit":["x"],"x":1})", payload(exp), secret), false},
        {"other secret", mint(hs256_header, payload(exp), "another secret of thirty-two bytes!"), false},
        {"expired beyond the leeway", mint(hs256_header, payload(fmt::format(R"(,"exp":{})", now - 31)), secret), false},
        {"expired within the leeway", mint(hs256_header, payload(fmt::format(R"(,"exp":{})", now - 29)), secret), true},
        {"fractional exp", mint(hs256_header, payload(fmt::format(R"(,"exp":{}.5)", now + 60)), secret), true},
        {"no exp", mint(hs256_header, payload(""), secret), false},
        {"exp as text", mint(hs256_header, payload(fmt::format(R"(,"exp":"{}")", now + 600)), secret), false},
        {"nbf beyond the leeway", mint(hs256_header, payload(exp + fmt::format(R"(,"nbf":{})", now + 31)), secret), false},
        {"nbf within the leeway", mint(hs256_header, payload(exp + fmt::format(R"(,"nbf":{})", now + 29)), secret), true},
        {"unknown role",
         mint(hs256_header, fmt::format(R"({{"sub":"a","role":"root","exp":{}}})", now + 60), secret), false},
        {"no role", mint(hs256_header, fmt::format(R"({{"sub":"a","exp":{}}})", now + 60), secret), false},
        {"no sub", mint(hs256_header, fmt::format(R"({{"role":"admin","exp":{}}})", now + 60), secret), false},
        {"name not a string",
         mint(hs256_header, fmt::format(R"({{"sub":"a","name":7,"role":"admin","exp":{}}})", now + 60), secret),
         false},
        {"line break in the name",
         mint(hs256_header, fmt::format(R"({{"sub":"a","name":"x\nINFO forged","role":"admin","exp":{}}})", now + 60),
              secret),
         false},
        {"payload not JSON", mint(hs256_header, R"({"sub":"a",)", secret), false},
        {"payload an array", mint(hs256_header, "[1,2]", secret), false},
        {"header not JSON", mint("{alg:HS256}", payload(exp), secret), false},
        {"two parts", test::base64url(hs256_header) + "." + test::base64url(payload(exp)), false},
        {"four parts", mint(hs256_header, payload(exp), secret) + ".x", false},
        {"padded base64", mint(hs256_header, payload(exp), secret) + "=", false},
        {"empty", "", false},
    };
    const TokenCodec codec{std::string(secret)};
    // Only acceptance is compared; the table says nothing about the reason for a refusal.
    for (const auto& c : cases) EXPECT_EQ(codec.verify(c.token, now).has_value(), c.accepted) << c.label;
}

TEST(TokenVerify, ReadsTheClaimsOfAForeignToken) {
    const TokenCodec codec{std::string(secret)};
    const auto claims = codec.verify(
        mint(hs256_header, payload(fmt::format(R"(,"exp":{},"nbf":{})", now + 600, now - 5)), secret), now);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->subject, "alice");
    EXPECT_EQ(claims->name, "Alice A");
    EXPECT_EQ(claims->role, Role::technician);
    // The issue time is the one payload() writes.
    EXPECT_EQ(claims->issued_at, now - 10);
    EXPECT_EQ(claims->expires_at, now + 600);
    EXPECT_EQ(claims->not_before, now - 5);
    // A token without a stamp reads as "no stamp", not as an empty one, so the two stay
    // distinguishable.
    EXPECT_EQ(claims->stamp, std::nullopt);

    // Without "name" the token speaks for its subject.
    const auto agent = codec.verify(
        mint(hs256_header, fmt::format(R"({{"sub":"pc-7","role":"agent","exp":{}}})", now + 60), secret), now);
    // This payload has no "iat" either, so a token may leave it out and still be accepted.
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->name, "pc-7");
    EXPECT_EQ(agent->role, Role::agent);
}

TEST(TokenSign, ProducesTokensAnotherVerifierAccepts) {
    const TokenCodec codec{std::string(secret)};
    // not_before is left at its default; stamp and id are set so that the way back through verify
    // can be checked for them.
    const Claims claims{.subject = "bob", .name = "bob", .role = Role::admin, .issued_at = now,
                        .expires_at = now + 60, .stamp = "ab12", .id = "5d1c"};
    const auto token = codec.sign(claims);

    // The signature is HMAC-SHA256 over the first two parts, as any verifier computes it.
    const auto last_dot = token.rfind('.');
    // The input is the encoded text up to the last dot, including the dot in the middle, not the
    // JSON behind it.
    EXPECT_EQ(token.substr(last_dot + 1),
              test::base64url(test::hmac(EVP_sha256(), secret, token.substr(0, last_dot))));
    // The encoded texts are compared, so even another key order or an extra space in the codec's
    // header would fail.
    EXPECT_EQ(token.substr(0, token.find('.')), test::base64url(hs256_header));

    const auto back = codec.verify(token, now);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->subject, "bob");
    EXPECT_EQ(back->role, Role::admin);
    EXPECT_EQ(back->expires_at, now + 60);
    EXPECT_EQ(back->stamp, "ab12");
    EXPECT_EQ(back->id, "5d1c");
    // Token and time are the same as in the accepted call above, so the refusal comes from the key
    // alone.
    EXPECT_FALSE(TokenCodec("a different secret of 32 bytes!!!").verify(token, now));
}

}  // namespace
}  // namespace ostrivo::auth
