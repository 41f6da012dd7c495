// Records between two layers made from the same secrets, as a server and its client
// hold them: each side's write secret is the other's read secret.

#include "tls/record_layer.hpp"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostrivo::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

TrafficSecret random_secret(std::size_t size, std::uint64_t records) {
    TrafficSecret secret;
    secret.size = size;
    secret.records = records;
    EXPECT_EQ(RAND_bytes(secret.bytes.data(), static_cast<int>(size)), 1);
    return secret;
}

struct Pair {
    std::unique_ptr<RecordLayer> server;
    std::unique_ptr<RecordLayer> client;
};

// `client_lag` records fewer on the client's side of the server's writes: a count that
// does not match.
Pair pair_of(CipherSuite suite, std::uint64_t client_lag = 0) {
    const std::size_t size = suite == CipherSuite::aes_256_gcm_sha384 ? 48 : 32;
    const auto up = random_secret(size, 7), down = random_secret(size, 3);
    Handover server{suite, up, down};
    auto down_seen = down;
    down_seen.records -= client_lag;
    Handover client{suite, down_seen, up};
    return {RecordLayer::create(server), RecordLayer::create(client)};
}

Bytes seal(RecordLayer& layer, ContentType type, const Bytes& content) {
    Bytes record(content.size() + RecordLayer::overhead);
    const auto size = layer.seal(type, content.data(), content.size(), record.data());
    EXPECT_EQ(size, record.size());
    return record;
}

// The record's content and type, or nothing when it does not open.
std::optional<std::pair<ContentType, Bytes>> open(RecordLayer& layer, const Bytes& record) {
    std::size_t size = 0;
    if (RecordLayer::frame(record.data(), record.size(), size) != RecordLayer::Framing::whole ||
        size != record.size())
        return std::nullopt;
    Bytes out(record.size());
    const auto opened = layer.open(record.data(), record.size(), out.data());
    if (!opened) return std::nullopt;
    out.resize(opened->size);
    return std::make_pair(opened->type, out);
}

Bytes patterned(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

class Suites : public ::testing::TestWithParam<CipherSuite> {};

TEST_P(Suites, RecordsOpenOnTheOtherSideInOrderAndAcrossKeyUpdates) {
    auto [server, client] = pair_of(GetParam());
    ASSERT_TRUE(server && client);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, RecordLayer::max_plain}) {
        const auto content = patterned(size);
        EXPECT_EQ(open(*client, seal(*server, ContentType::application_data, content)),
                  std::make_pair(ContentType::application_data, content));
        EXPECT_EQ(open(*server, seal(*client, ContentType::alert, content)),
                  std::make_pair(ContentType::alert, content));
    }
    // One side moves to new keys: its peer reads nothing of them until it moves too.
    ASSERT_TRUE(server->update_write_key());
    const auto after = seal(*server, ContentType::application_data, patterned(100));
    EXPECT_FALSE(open(*client, after));
    ASSERT_TRUE(client->update_read_key());
    EXPECT_EQ(open(*client, after), std::make_pair(ContentType::application_data, patterned(100)));
    EXPECT_EQ(open(*client, seal(*server, ContentType::application_data, patterned(200))),
              std::make_pair(ContentType::application_data, patterned(200)));
    EXPECT_EQ(open(*server, seal(*client, ContentType::application_data, patterned(300))),
              std::make_pair(ContentType::application_data, patterned(300)));
}

INSTANTIATE_TEST_SUITE_P(RecordLayer, Suites,
                         ::testing::Values(CipherSuite::aes_128_gcm_sha256, CipherSuite::aes_256_gcm_sha384,
                                           CipherSuite::chacha20_poly1305_sha256),
                         [](const ::testing::TestParamInfo<CipherSuite>& info) {
                             switch (info.param) {
                             case CipherSuite::aes_128_gcm_sha256:
                                 return "Aes128Gcm";
                             case CipherSuite::aes_256_gcm_sha384:
                                 return "Aes256Gcm";
                             case CipherSuite::chacha20_poly1305_sha256:
                                 break;
                             }
                             return "ChaCha20Poly1305";
                         });

TEST(RecordLayer, RefusesRecordsThatWereChangedReplayedOrCountedWrong) {
    const auto content = patterned(300);
    struct Case {
        const char* what;
        std::size_t flip;  // the byte changed, or none
    };
    const Case cases[] = {
        {"the header, which is authenticated", 2},
        {"the first byte of the content", RecordLayer::header_size},
        {"the tag", RecordLayer::header_size + content.size() + 1 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [server, client] = pair_of(CipherSuite::aes_128_gcm_sha256);
        auto record = seal(*server, ContentType::application_data, content);
        record[c.flip] ^= 0x01;
        EXPECT_FALSE(open(*client, record));
    }

    auto [server, client] = pair_of(CipherSuite::aes_128_gcm_sha256);
    const auto record = seal(*server, ContentType::application_data, content);
    EXPECT_TRUE(open(*client, record));
    EXPECT_FALSE(open(*client, record)) << "the same record twice";

    auto [ahead, behind] = pair_of(CipherSuite::chacha20_poly1305_sha256, 1);
    EXPECT_FALSE(open(*behind, seal(*ahead, ContentType::application_data, content))) << "record numbers apart";
}

TEST(RecordLayer, ContentTypeIsTheLastByteBeforeThePadding) {
    struct Case {
        const char* what;
        Bytes inner;  // content, type and padding as sealed
        std::optional<std::pair<ContentType, Bytes>> opened;
    };
    const Case cases[] = {
        {"padded", {'h', 'i', 23, 0, 0, 0, 0}, std::make_pair(ContentType::application_data, Bytes{'h', 'i'})},
        {"type alone", {21}, std::make_pair(ContentType::alert, Bytes{})},
        {"content ending in zeros", {'a', 0, 0, 23}, std::make_pair(ContentType::application_data, Bytes{'a', 0, 0})},
        {"padding only, no type", {0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [server, client] = pair_of(CipherSuite::aes_256_gcm_sha384);
        // Sealed with a type byte of 0, which the reader takes for padding.
        const auto record = seal(*server, static_cast<ContentType>(0), c.inner);
        EXPECT_EQ(open(*client, record), c.opened);
    }
}

TEST(RecordLayer, FramesOnlyWholeApplicationDataRecordsOfAllowedSizes) {
    const auto header = [](std::uint8_t type, std::size_t body) {
        return Bytes{type, 3, 3, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t extra;  // bytes after the header
        RecordLayer::Framing framing;
    };
    const Case cases[] = {
        {"a header in part", {23, 3, 3}, 0, RecordLayer::Framing::partial},
        {"a body in part", header(23, 100), 99, RecordLayer::Framing::partial},
        {"whole", header(23, 100), 100, RecordLayer::Framing::whole},
        {"whole and more behind it", header(23, 100), 150, RecordLayer::Framing::whole},
        {"the longest allowed", header(23, RecordLayer::max_body), RecordLayer::max_body, RecordLayer::Framing::whole},
        {"too long", header(23, RecordLayer::max_body + 1), 0, RecordLayer::Framing::too_long},
        {"too short for a tag and a type", header(23, RecordLayer::tag_size), 16, RecordLayer::Framing::too_short},
        {"a plaintext handshake record", header(22, 100), 100, RecordLayer::Framing::not_application_data},
        {"a change_cipher_spec record", header(20, 1), 1, RecordLayer::Framing::not_application_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = c.bytes;
        bytes.resize(bytes.size() + c.extra);
        std::size_t size = 0;
        EXPECT_EQ(RecordLayer::frame(bytes.data(), bytes.size(), size), c.framing);
        if (c.framing == RecordLayer::Framing::whole)
            EXPECT_EQ(size, RecordLayer::header_size + (bytes[3] << 8 | bytes[4]));
    }
}

}  // namespace
}  // namespace ostrivo::tls
