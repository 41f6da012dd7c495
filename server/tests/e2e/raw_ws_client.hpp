#pragma once
// A WebSocket client that writes frames byte by byte as a test lays them out: any
// header, any length, any split of a message into frames, a Close answer without
// closing the TCP connection. Blocking, one thread, for the end-to-end tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrivo::e2e {

class RawWsClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::uint8_t continuation = 0x0, binary = 0x2, close_frame = 0x8;

    // Connects and completes the handshake; throws when the server does not answer 101.
    RawWsClient(unsigned short port, const std::string& target);
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // One masked frame with this payload. False when the server no longer takes bytes.
    bool send_frame(std::uint8_t opcode, bool fin, const Bytes& payload);
    // Only the header of a masked frame announcing `length` payload bytes.
    bool send_header(std::uint8_t opcode, bool fin, std::uint64_t length);
    bool send_bytes(const Bytes& bytes);

    struct Frame {
        std::uint8_t opcode;
        bool fin;
        Bytes payload;
    };
    // The next frame from the server; nothing on timeout or once the connection ended.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Waits until the server has closed the TCP connection, dropping whatever still arrives.
    bool wait_for_server_close(std::chrono::milliseconds timeout);

private:
    bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    Bytes received_;  // bytes read but not yet taken as a frame
    bool closed_ = false;  // the server has closed the connection
};

}  // namespace ostrivo::e2e
