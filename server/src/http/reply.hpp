#pragma once
// What a handler answers: a complete response, a file to stream, or a hand-over of
// the connection to another protocol. Every fixed-text answer is made here.

#include "tls/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrivo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Status = bhttp::status;
using StringResponse = bhttp::response<bhttp::string_body>;
using UpgradeRequest = bhttp::request<bhttp::empty_body>;

inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view text_html = "text/html; charset=utf-8";
inline constexpr std::string_view application_json = "application/json";

// An open file descriptor, closed when the last owner lets go.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct FileRange {
    FileHandle file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Takes over the connection (TLS or not) once the request has been read; the HTTP
// connection then ends without writing anything itself.
using UpgradeHandler = std::function<void(tls::HttpStream, UpgradeRequest)>;

// The next piece of a body made while it is being written; absent after the
// last one. A large answer is made and sent piece by piece, so the worker
// serves other connections in between and the whole body is never in memory.
using BodyPieces = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Reply {
    StringResponse message;
    std::optional<FileRange> file;  // streamed after the header instead of message.body()
    BodyPieces pieces;              // written after the header instead of message.body()
    UpgradeHandler upgrade;
};

Reply text(Status status, std::string body);
Reply html(std::string body);
Reply json(std::string body);
// A JSON body made piece by piece while it is written.
Reply json(BodyPieces pieces);
Reply empty(Status status);
Reply upgrade(UpgradeHandler handler);

}  // namespace ostrivo::http
