/*
 * Builds the Reply values handlers return and manages the file descriptor a reply may own. Fixed
 * bodies go through with_body, while the piecewise and upgrade replies carry a function instead.
 */
#include "http/reply.hpp"

#include <unistd.h>

namespace ostrivo::http {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, to be
    // closed a second time later.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    // A moved-from handle holds -1, so the descriptor is closed once.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Reply with_body(Status status, std::string_view content_type, std::string body) {
    Reply reply;
    reply.message.result(status);
    reply.message.set(bhttp::field::content_type, content_type);
    reply.message.body() = std::move(body);
    return reply;
}

}  // namespace

Reply text(Status status, std::string body) { return with_body(status, text_plain, std::move(body)); }

Reply html(std::string body) { return with_body(Status::ok, text_html, std::move(body)); }

Reply json(std::string body) { return with_body(Status::ok, application_json, std::move(body)); }

Reply json(BodyPieces pieces) {
    // The message body stays empty because the pieces are written in its place.
    Reply reply = with_body(Status::ok, application_json, {});
    reply.pieces = std::move(pieces);
    return reply;
}

Reply empty(Status status) {
    Reply reply;
    reply.message.result(status);
    return reply;
}

Reply upgrade(UpgradeHandler handler) {
    Reply reply;
    reply.message.result(Status::switching_protocols);
    reply.upgrade = std::move(handler);
    return reply;
}

}  // namespace ostrivo::http
