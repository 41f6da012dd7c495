#include "tls/direct_stream.hpp"

#include "tls/session_handover.hpp"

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
    if (SSL_is_server(session_)) take_over_records();
}

DirectStream::~DirectStream() { SSL_free(session_); }

namespace {

// Alert descriptions (RFC 8446, section 6).
constexpr std::uint8_t close_notify = 0;
constexpr std::uint8_t unexpected_message = 10;
constexpr std::uint8_t bad_record_mac = 20;
constexpr std::uint8_t record_overflow = 22;
constexpr std::uint8_t decode_error = 50;
constexpr std::uint8_t internal_error = 80;
constexpr std::uint8_t user_canceled = 90;

constexpr std::uint8_t key_update_message = 24;
// How much one read from the socket takes at most: a few whole records.
constexpr std::size_t records_read_size = 4 * (RecordLayer::header_size + RecordLayer::max_body);

boost::system::error_code ssl_error(int reason) {
    return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

}  // namespace

void DirectStream::take_over_records() {
    // A session holding plaintext it has not given out yet (sent before the 101 came)
    // stays with OpenSSL, which gives it out first.
    auto handed = handover(session_);
    if (!handed) return;
    records_ = RecordLayer::create(*handed);
    if (!records_) return;
    in_.assign(unread_.begin() + static_cast<std::ptrdiff_t>(unread_from_), unread_.end());
    unread_ = std::string();
    unread_from_ = 0;
    SSL_free(session_);
    session_ = nullptr;
}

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
    if (!session_) return {};  // only a session done with its handshake has no OpenSSL object
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(session_);
    if (result == 1) return {};
    return failure(result);
}

std::size_t DirectStream::take_opened(std::uint8_t* at, std::size_t room) {
    const auto take = std::min(room, opened_to_ - opened_from_);
    if (take == 0) return 0;  // nothing may wait, in no buffer at all
    std::memcpy(at, in_.data() + opened_from_, take);
    opened_from_ += take;
    return take;
}

DirectStream::Step DirectStream::read_step(asio::mutable_buffer into) {
    if (records_) return read_records(into);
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

DirectStream::Step DirectStream::read_records(asio::mutable_buffer into) {
    auto* const at = static_cast<std::uint8_t*>(into.data());
    const std::size_t room = into.size();
    std::size_t filled = take_opened(at, room);
    bool wait = false;
    while (filled < room && !ended_) {
        std::size_t size = 0;
        const auto framing = RecordLayer::frame(in_.data() + in_from_, in_.size() - in_from_, size);
        if (framing == RecordLayer::Framing::not_application_data) {
            fail_with_alert(unexpected_message, SSL_R_UNEXPECTED_RECORD);
            break;
        }
        if (framing == RecordLayer::Framing::too_long) {
            fail_with_alert(record_overflow, SSL_R_PACKET_LENGTH_TOO_LONG);
            break;
        }
        if (framing == RecordLayer::Framing::too_short) {
            fail_with_alert(bad_record_mac, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
            break;
        }
        if (framing == RecordLayer::Framing::whole) {
            auto* const record = in_.data() + in_from_;
            // Opened straight into the reader's buffer when it has room for the whole
            // body, else where it lies, and what does not fit waits there.
            const std::size_t sealed = size - RecordLayer::header_size - RecordLayer::tag_size;
            auto* const out = room - filled >= sealed ? at + filled : record + RecordLayer::header_size;
            const auto opened = records_->open(record, size, out);
            in_from_ += size;
            if (!opened) {
                fail_with_alert(bad_record_mac, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
                break;
            }
            if (opened->type != ContentType::application_data) {
                take_control(opened->type, out, opened->size);
                continue;
            }
            if (out == at + filled) {
                filled += opened->size;
                continue;
            }
            opened_from_ = static_cast<std::size_t>(out - in_.data());
            opened_to_ = opened_from_ + opened->size;
            filled += take_opened(at + filled, room - filled);
            continue;
        }
        // Part of a record, or none: more from the socket, unless what was read is enough
        // for now. Nothing opened waits any more: the reader has taken it all.
        if (filled > 0 && !socket_may_hold_more_) break;
        opened_from_ = opened_to_ = 0;
        if (in_from_ > 0) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_from_));
            in_from_ = 0;
        }
        // What is kept is less than one record, so there is always room for more.
        const auto kept = in_.size();
        const auto free = records_read_size - kept;
        in_.resize(kept + free);
        ssize_t got = -1;
        do got = ::recv(socket_.native_handle(), in_.data() + kept, free, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        in_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        socket_may_hold_more_ = got == static_cast<ssize_t>(free);
        if (got > 0) continue;
        if (got == 0) ended_ = asio::ssl::error::stream_truncated;  // closed without close_notify
        else if (errno == EAGAIN || errno == EWOULDBLOCK) wait = filled == 0;
        else ended_ = {errno, boost::system::system_category()};
        break;
    }
    if (in_from_ == in_.size() && opened_from_ == opened_to_) {
        in_ = decltype(in_)();
        in_from_ = opened_from_ = opened_to_ = 0;
    }
    if (filled > 0 || room == 0) return {{}, filled, Wait::none};
    if (wait) return {{}, 0, Wait::readable};
    return {ended_, 0, Wait::none};
}

void DirectStream::take_control(ContentType type, const std::uint8_t* content, std::size_t size) {
    if (type == ContentType::alert) {
        if (size != 2) return fail_with_alert(decode_error, SSL_R_BAD_LENGTH);
        if (content[1] == close_notify) ended_ = asio::error::eof;
        else if (content[1] != user_canceled) ended_ = ssl_error(SSL_AD_REASON_OFFSET + content[1]);
        return;
    }
    // After the handshake a client may only ask for new keys: KeyUpdate, whole, last in
    // its record, since the next record uses the new key.
    if (type != ContentType::handshake || size != 5 || content[0] != key_update_message || content[1] != 0 ||
        content[2] != 0 || content[3] != 1 || content[4] > 1)
        return fail_with_alert(unexpected_message, SSL_R_UNEXPECTED_MESSAGE);
    if (!records_->update_read_key()) return fail_with_alert(internal_error, SSL_R_BAD_KEY_UPDATE);
    if (content[4] == 1 && !sending_ended_) {
        // Asked for ours too: the answer goes with the old key, what follows with the new.
        const std::uint8_t answer[] = {key_update_message, 0, 0, 1, 0};
        if (!seal(ContentType::handshake, answer, sizeof answer) || !records_->update_write_key())
            return fail_with_alert(internal_error, SSL_R_BAD_KEY_UPDATE);
    }
}

void DirectStream::fail_with_alert(std::uint8_t description, int reason) {
    if (!sending_ended_) {
        const std::uint8_t alert[] = {2, description};
        seal(ContentType::alert, alert, sizeof alert);
        sending_ended_ = true;
    }
    ended_ = ssl_error(reason);
}

bool DirectStream::seal(ContentType type, const std::uint8_t* data, std::size_t size) {
    if (sending_ended_) return false;
    const auto at = out_.size();
    out_.resize(at + size + RecordLayer::overhead);
    const auto sealed = records_->seal(type, data, size, out_.data() + at);
    out_.resize(at + sealed);
    return sealed > 0;
}

bool DirectStream::encrypt(const void* data, std::size_t size, boost::system::error_code& ec) {
    if (records_) {
        const auto* from = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const auto piece = std::min(size, RecordLayer::max_plain);
            if (!seal(ContentType::application_data, from, piece)) {
                ec = ssl_error(SSL_R_PROTOCOL_IS_SHUTDOWN);
                return false;
            }
            from += piece;
            size -= piece;
        }
        return true;
    }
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
    if (records_) {
        const std::uint8_t alert[] = {1, close_notify};
        seal(ContentType::alert, alert, sizeof alert);
        sending_ended_ = true;
    } else {
        ERR_clear_error();
        SSL_shutdown(session_);
    }
    send_now();
}

void teardown(beast::role_type role, DirectStream& stream, boost::system::error_code& ec) {
    stream.notify_close();
    beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace ostrivo::tls
