// Following frame headers through a byte stream that arrives in arbitrary pieces.

#include "relay/peer_socket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivo::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame's header announcing `length` payload bytes, followed by `payload_sent` of them.
Bytes frame(std::uint64_t length, bool masked, std::size_t payload_sent) {
    // The final-fragment bit with the opcode for binary data, as WebSocket frames begin.
    Bytes bytes{0x82};
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    // Uses the shortest length form, as the protocol requires: up to 125 in the second byte
    // itself, up to 65535 in two bytes after the marker 126, and anything larger in eight bytes
    // after 127, highest byte first.
    if (length < 126) {
        bytes.push_back(static_cast<std::uint8_t>(mask_bit | length));
    } else if (length <= 0xffff) {
        bytes.push_back(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    } else {
        bytes.push_back(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    if (masked) bytes.insert(bytes.end(), {1, 2, 3, 4});
    // Payload bytes that would read as a huge frame header if taken for one.
    bytes.insert(bytes.end(), payload_sent, 0xff);
    return bytes;
}

struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> frames;  // announced length, masked
    std::uint64_t limit;
    bool accepted;
};

class FrameHeaderWatchTest : public testing::TestWithParam<Case> {};

TEST_P(FrameHeaderWatchTest, RefusesExactlyTheFramesAboveTheLimitHoweverTheBytesArrive) {
    const auto& c = GetParam();
    Bytes stream;
    for (const auto& [length, masked] : c.frames) {
        // At most 70000 payload bytes are really sent, which keeps the 16 MiB and 2 GiB cases
        // small. A frame cut short this way has to be the last in its stream, because the bytes of
        // a following header would count as its payload.
        const auto bytes = frame(length, masked, static_cast<std::size_t>(std::min<std::uint64_t>(length, 70000)));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // Single bytes split every header at each possible place, 3 and 1536 shift the cuts through
    // headers and payload, and the last size delivers the stream in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1536}, stream.size()}) {
        // A new watch for each size, since it carries its position in the stream from one call to
        // the next.
        FrameHeaderWatch watch(c.limit);
        bool accepted = true;
        // Stops at the first refusal, so nothing is fed to a watch that has already said no.
        for (std::size_t at = 0; accepted && at < stream.size(); at += piece)
            accepted = watch.follow(stream.data() + at, std::min(piece, stream.size() - at));
        EXPECT_EQ(accepted, c.accepted) << "pieces of " << piece;
    }
}

// A length equal to the limit passes and one above it is refused, tried in the three length forms.
// The last case needs 70000 payload bytes of 0xff skipped correctly before the header that breaks
// the limit is reached.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameHeaderWatchTest,
    testing::Values(Case{"SevenBitLength", {{125, true}, {0, true}}, 125, true},
                    Case{"SevenBitLengthAboveLimit", {{10, true}, {11, true}}, 10, false},
                    Case{"SixteenBitLengthAtLimit", {{65535, true}, {300, false}}, 65535, true},
                    Case{"SixteenBitLengthAboveLimit", {{200, true}, {65535, true}}, 65534, false},
                    Case{"SixtyFourBitLengthAtLimit", {{65536, true}}, 16777216, true},
                    Case{"SixtyFourBitLengthAboveLimit", {{16777217, true}}, 16777216, false},
                    Case{"TwoGibibytesAnnounced", {{std::uint64_t{2} << 30, false}}, 16777216, false},
                    Case{"LargeFrameAfterSmallOnes", {{5, true}, {70000, true}, {16777217, true}}, 16777216, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrivo::relay
