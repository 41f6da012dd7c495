/*
 * Speaks the WebSocket protocol directly over a POSIX socket, so a test can send frames that a
 * regular client library would not. The constructor connects and completes the upgrade, after
 * which frames go out through the send functions and come in through next_frame(). All input
 * passes through fill(), which collects bytes in received_ until there are enough; the readers
 * then remove what they have used. closed_ records that the connection ended, which sets a close
 * apart from a timeout.
 */
#include "raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace ostrivo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
// The protocol requires a client to mask its frames. A fixed key does that and keeps the bytes the
// same on each run.
constexpr std::uint8_t mask_key[4] = {0x37, 0xfa, 0x21, 0x3d};

// Lengths up to 125 fit in the second byte, up to 65535 take two more bytes and larger ones eight.
// The top bit of the second byte marks the frame as masked. A length of 300 gives fe 01 2c, high
// byte first, and then the four key bytes.
RawWsClient::Bytes header(std::uint8_t opcode, bool fin, std::uint64_t length) {
    RawWsClient::Bytes bytes{static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | opcode)};
    if (length < 126) {
        bytes.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else if (length <= 0xffff) {
        bytes.push_back(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    } else {
        bytes.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), std::begin(mask_key), std::end(mask_key));
    return bytes;
}

}  // namespace

RawWsClient::RawWsClient(unsigned short port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send_bytes(Bytes(request.begin(), request.end()))) throw std::runtime_error("handshake not sent");
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // The view is made anew on each pass, because fill() can move the buffer's memory.
        const std::string_view text(reinterpret_cast<const char*>(received_.data()), received_.size());
        if (const auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
            if (!text.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("refused: " + std::string(text));
            // Drops only the answer's head: the first frame may have arrived together with it and
            // must stay in the buffer.
            received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(end + 4));
            return;
        }
        // Asks for one byte more than is held, so any new data brings another look.
        if (!fill(received_.size() + 1, deadline)) throw std::runtime_error("no handshake answer");
    }
}

RawWsClient::~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawWsClient::send_bytes(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a signal that would end the test program.
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawWsClient::send_header(std::uint8_t opcode, bool fin, std::uint64_t length) {
    // Sends no payload, so a test can announce a length and then send less, or nothing.
    return send_bytes(header(opcode, fin, length));
}

bool RawWsClient::send_frame(std::uint8_t opcode, bool fin, const Bytes& payload) {
    auto bytes = header(opcode, fin, payload.size());
    const auto start = bytes.size();
    bytes.resize(start + payload.size());
    // Each byte is combined with the key byte at its position modulo 4: 48 at the start becomes 48
    // ^ 37 = 7f in hex.
    for (std::size_t i = 0; i < payload.size(); ++i) bytes[start + i] = payload[i] ^ mask_key[i % 4];
    return send_bytes(bytes);
}

// `want` is the total to be held, not the number of new bytes, and a read may bring more than
// that. False means that the deadline passed or the connection ended; only the latter sets
// closed_.
bool RawWsClient::fill(std::size_t want, Clock::time_point deadline) {
    std::uint8_t chunk[65536];
    while (received_.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the deadline check, which decides whether
        // to go on.
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.insert(received_.end(), chunk, chunk + n);
    }
    return true;
}

// Nothing is removed until the whole frame is there, so after a timeout in the middle of a frame a
// later call can still complete it.
std::optional<RawWsClient::Frame> RawWsClient::next_frame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!fill(2, deadline)) return std::nullopt;
    const std::uint8_t length7 = received_[1] & 0x7f;
    const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    if (!fill(2 + length_bytes, deadline)) return std::nullopt;
    std::uint64_t length = length7;
    if (length_bytes > 0) {
        length = 0;
        // The high byte comes first: 01 2c gives 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | received_[2 + i];
    }
    const auto start = 2 + length_bytes;  // frames from a server are not masked
    if (!fill(start + length, deadline)) return std::nullopt;
    // The first byte holds the opcode in its low four bits and the final-frame flag in its top
    // bit: 81 in hex is opcode 1, final.
    Frame frame{static_cast<std::uint8_t>(received_[0] & 0x0f), (received_[0] & 0x80) != 0,
                Bytes(received_.begin() + static_cast<std::ptrdiff_t>(start),
                      received_.begin() + static_cast<std::ptrdiff_t>(start + length))};
    // Bytes of a following frame stay for the next call.
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(start + length));
    return frame;
}

// Discards incoming data, frames included, until the connection ends or time runs out, so read any
// frames of interest first.
bool RawWsClient::wait_for_server_close(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(received_.size() + 1, deadline)) received_.clear();
    return closed_;
}

}  // namespace ostrivo::e2e
