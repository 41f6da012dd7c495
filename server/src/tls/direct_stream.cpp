#include "tls/direct_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrivo::tls {

// The session's transport: reads come from the bytes carried over, then straight from
// the socket; writes are queued whole for the stream to send.
struct BioAccess {
    static int write(BIO* bio, const char* data, int size) {
        auto& stream = *static_cast<DirectStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const auto at = stream.out_.size();
        stream.out_.resize(at + static_cast<std::size_t>(size));
        std::memcpy(stream.out_.data() + at, data, static_cast<std::size_t>(size));
        return size;
    }

    static int read(BIO* bio, char* into, int size) {
        auto& stream = *static_cast<DirectStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (stream.unread_from_ < stream.unread_.size()) {
            const auto take = std::min(static_cast<std::size_t>(size), stream.unread_.size() - stream.unread_from_);
            std::memcpy(into, stream.unread_.data() + stream.unread_from_, take);
            stream.unread_from_ += take;
            if (stream.unread_from_ == stream.unread_.size()) {
                stream.unread_ = std::string();
                stream.unread_from_ = 0;
            }
            return static_cast<int>(take);
        }
        for (;;) {
            const auto got = ::recv(stream.socket_.native_handle(), into, static_cast<std::size_t>(size), MSG_DONTWAIT);
            stream.socket_may_hold_more_ = got == size;
            if (got >= 0) return static_cast<int>(got);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
            return -1;
        }
    }

    static long control(BIO*, int command, long, void*) {
        // Flushing is the stream's business: it sends after each call into the session.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const shared = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrivo socket");
            if (!made || !BIO_meth_set_write(made, write) || !BIO_meth_set_read(made, read) ||
                !BIO_meth_set_ctrl(made, control) || !BIO_meth_set_create(made, create))
                throw std::runtime_error("cannot set up the TLS transport");
            return made;
        }();
        return shared;
    }

    static void attach(DirectStream& stream) {
        BIO* bio = BIO_new(method());
        if (!bio) throw std::bad_alloc();
        BIO_set_data(bio, &stream);
        SSL_set_bio(stream.session_, bio, bio);  // the session owns it from here
        // Read as much as has arrived, up to a few records, with each system call; the
        // buffer is let go of whenever it is empty, so an idle session holds none.
        SSL_set_read_ahead(stream.session_, 1);
        SSL_set_default_read_buffer_len(stream.session_, 4 * SSL3_RT_MAX_PLAIN_LENGTH);
        SSL_set_mode(stream.session_, SSL_MODE_RELEASE_BUFFERS);
        // Every write is taken whole (the transport never refuses), record after record.
        SSL_clear_mode(stream.session_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
};

DirectStream::DirectStream(WorkerSocket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), session_(SSL_new(context.native_handle())) {
    if (!session_) throw std::bad_alloc();
    BioAccess::attach(*this);
}

DirectStream::DirectStream(WorkerSocket socket, SSL* session, std::string unread)
    : socket_(std::move(socket)), session_(session), unread_(std::move(unread)) {
    BioAccess::attach(*this);
}

DirectStream::~DirectStream() { SSL_free(session_); }

DirectStream::Step DirectStream::failure(int result) {
    const int error = SSL_get_error(session_, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return {{}, 0, Wait::readable};
    case SSL_ERROR_WANT_WRITE:
        return {{}, 0, Wait::again};  // never from this transport, which takes every write
    case SSL_ERROR_ZERO_RETURN:
        return {asio::error::eof, 0, Wait::none};
    case SSL_ERROR_SYSCALL:
        if (errno != 0) return {{errno, boost::system::system_category()}, 0, Wait::none};
        return {asio::ssl::error::stream_truncated, 0, Wait::none};
    default: {
        const auto code = ERR_get_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {asio::ssl::error::stream_truncated, 0, Wait::none};
        // A session that failed earlier may fail again without saying why: still a failure.
        if (code == 0) return {asio::ssl::error::unexpected_result, 0, Wait::none};
        return {{static_cast<int>(code), asio::error::get_ssl_category()}, 0, Wait::none};
    }
    }
}

DirectStream::Step DirectStream::handshake_step() {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(session_);
    if (result == 1) return {};
    return failure(result);
}

DirectStream::Step DirectStream::read_step(asio::mutable_buffer into) {
    auto* at = static_cast<char*>(into.data());
    std::size_t filled = 0;
    // Record after record while the session holds more, or the socket may: so that one
    // wake-up takes all that arrived, up to the size of `into`.
    while (filled < into.size()) {
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        const int result = SSL_read_ex(session_, at + filled, into.size() - filled, &got);
        if (result != 1) {
            if (filled > 0) break;  // the error shows again on the next read
            return failure(result);
        }
        filled += got;
        if (!SSL_has_pending(session_) && !socket_may_hold_more_) break;
    }
    return {{}, filled, Wait::none};
}

bool DirectStream::encrypt(const void* data, std::size_t size, boost::system::error_code& ec) {
    const auto* from = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        const int result = SSL_write_ex(session_, from, size, &written);
        if (result != 1) {
            ec = failure(result).ec;
            if (!ec) ec = asio::error::no_buffer_space;
            return false;
        }
        from += written;
        size -= written;
    }
    return true;
}

void DirectStream::send_now() {
    std::size_t from = 0;
    while (from < out_.size()) {
        const auto sent = ::send(socket_.native_handle(), out_.data() + from, out_.size() - from,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        from += static_cast<std::size_t>(sent);
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(from));
}

void DirectStream::drop_queued() {
    sending_active_ = false;
    release_sent();
    out_ = Bytes();
}

void DirectStream::notify_close() {
    if (sending_active_) return;  // a write is under way; the TCP end follows anyway
    ERR_clear_error();
    SSL_shutdown(session_);
    send_now();
}

void teardown(beast::role_type role, DirectStream& stream, boost::system::error_code& ec) {
    stream.notify_close();
    beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace ostrivo::tls
