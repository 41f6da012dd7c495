#pragma once
// A WebSocket client for the end-to-end tests. A thread of its own reads every
// message into a queue, so a test can wait for the next one with a timeout, or stop
// reading altogether to play a slow viewer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrivo::e2e {

using Bytes = std::vector<std::uint8_t>;

struct WsEvent {
    enum class Kind { binary, text, closed, ended, error };
    Kind kind;
    Bytes data;            // binary or text payload
    int close_code = -1;   // closed: the status the server sent, -1 for none
    std::string error;     // error: what the client saw
    std::string close_reason;  // closed: the reason the server gave
};

// A TLS client that trusts `authority` (PEM) for 127.0.0.1, and offers only `suites`
// (TLS 1.3 names, colon-separated; OpenSSL's default when empty) up to `max_version`
// (such as TLS1_2_VERSION; the newest when 0). Before its upgrade request it asks for
// /health `requests_first` times on the same connection.
struct ClientTls {
    std::string authority;
    std::string suites;
    int max_version = 0;
    int requests_first = 0;
};

class WsClient {
public:
    // Connects and completes the handshake; throws when the server refuses. With an
    // `authority` (PEM), over TLS, trusting only that authority for 127.0.0.1.
    WsClient(unsigned short port, const std::string& target, const std::optional<std::string>& authority = {});
    WsClient(unsigned short port, const std::string& target, const ClientTls& tls);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send_binary(const Bytes& data);
    void send_text(const std::string& text);
    void ping();
    void close();  // a Close frame; the server's answer arrives as a `closed` event
    void drop();   // closes the TCP connection without a Close frame

    // Over TLS: the TLS version and suite agreed, such as "TLSv1.3 TLS_AES_128_GCM_SHA256".
    std::string tls_session();
    // Over TLS: a KeyUpdate goes ahead of the next message sent, asking the server to
    // move to new keys of its own too when `both`.
    void update_keys(bool both);
    // Writes `bytes` straight onto the TCP connection, beside TLS: a peer whose records
    // go wrong.
    void send_raw(const Bytes& bytes);

    // Stops taking messages off the socket, so the server's writes back up.
    void stop_reading();
    void resume_reading();

    // The next event, or nothing when none comes within `timeout`.
    std::optional<WsEvent> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The next binary message; other events before it fail the calling test.
    Bytes next_binary(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    WsClient(unsigned short port, const std::string& target, const std::optional<ClientTls>& tls);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A WebSocket handshake that the server refused: its status and body.
struct Refusal {
    unsigned status;
    std::string body;
};
// `headers` go with the upgrade request.
std::optional<Refusal> try_upgrade(unsigned short port, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace ostrivo::e2e
