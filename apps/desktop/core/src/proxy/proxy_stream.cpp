#include "proxy/proxy_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <utility>

#include "proxy/proxy_socket.hpp"

namespace pw {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace beast = boost::beast;

namespace {

// A full record and its header: what one read takes at most.
constexpr std::size_t kReadBuffer = 16 * 1024 + 512;

// The BIO between the TLS library and a connection's Pipes: reads take what the socket gave,
// writes append to the records waiting to go out.
BIO_METHOD* pipes_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection pipes");
        if (!m) return m;
        BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
            auto* io = static_cast<TlsConn::Pipes*>(BIO_get_data(b));
            BIO_clear_retry_flags(b);
            const std::size_t have = io->in_end - io->in_at;
            if (have == 0) {
                BIO_set_retry_read(b);
                return -1;
            }
            const std::size_t n = std::min(have, static_cast<std::size_t>(len));
            std::memcpy(data, io->in.get() + io->in_at, n);
            io->in_at += n;
            return static_cast<int>(n);
        });
        BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
            try {
                static_cast<TlsConn::Pipes*>(BIO_get_data(b))->out.append(data, static_cast<std::size_t>(len));
                return len;
            } catch (...) {
                return -1;
            }
        });
        BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
            if (cmd == BIO_CTRL_FLUSH) return 1;
            if (cmd == BIO_CTRL_PENDING) {
                auto* io = static_cast<TlsConn::Pipes*>(BIO_get_data(b));
                return static_cast<long>(io->in_end - io->in_at);
            }
            return 0;
        });
        BIO_meth_set_create(m, [](BIO* b) -> int {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

}  // namespace

TlsConn::TlsConn(tcp::socket sock) : sock_(std::move(sock)) { ensure_nonblocking(sock_); }

asio::awaitable<IoResult> TlsConn::receive() {
    if (!io_.in) io_.in = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    if (io_.in_end == kReadBuffer) co_return IoResult{asio::error::no_buffer_space, 0};
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(io_.in.get() + io_.in_end, kReadBuffer - io_.in_end),
                                                  tuple_awaitable);
    if (!ec) io_.in_end += n;
    co_return IoResult{ec, n};
}

std::span<const std::uint8_t> TlsConn::received() const {
    if (!io_.in) return {};
    return {reinterpret_cast<const std::uint8_t*>(io_.in.get()) + io_.in_at, io_.in_end - io_.in_at};
}

bool TlsConn::start(SSL_CTX* ctx) {
    BIO_METHOD* method = pipes_method();
    if (!method || ssl_) return false;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
    BIO* bio = BIO_new(method);
    if (!bio) {
        SSL_free(ssl);
        return false;
    }
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl, bio, bio);  // one reference, both directions
    // Records are taken as far as the buffer holds them, not header and body apart, and the
    // library's own buffers are let go between records (an idle connection holds none).
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl);
    // The handshake makes no ticket itself: they cost the first request's wait otherwise.
    tickets_owed_ = static_cast<int>(std::min<std::size_t>(SSL_CTX_get_num_tickets(ctx), 16));
    SSL_set_num_tickets(ssl, 0);
    ssl_ = ssl;
    return true;
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

error_code TlsConn::failure(int ret) {
    if (SSL_get_error(ssl_, ret) == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0) return asio::ssl::error::stream_truncated;
    return error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

// The next bytes from the socket; its end, which no close_notify came before: stream_truncated.
asio::awaitable<error_code> TlsConn::fill() {
    if (!io_.in) io_.in = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    io_.in_at = io_.in_end = 0;
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(io_.in.get(), kReadBuffer), tuple_awaitable);
    if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
    if (ec) co_return ec;
    io_.in_end = n;
    co_return error_code{};
}

asio::awaitable<error_code> TlsConn::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // TLS 1.2's last flight is awaited by the client, like every flight before the end;
        // its tickets are the library's own.
        if (r == 1 && SSL_version(ssl_) == TLS1_3_VERSION) co_return error_code{};
        if (r == 1) tickets_owed_ = 0;
        // What the library has sealed (our flight, an alert) goes out first.
        if (!io_.out.empty()) {
            if (auto fec = co_await flush(); fec) co_return fec;
        }
        if (r == 1) co_return error_code{};
        if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return failure(r);
        if (auto ec = co_await fill()) co_return ec;
    }
}

asio::awaitable<IoResult> TlsConn::read_some(asio::mutable_buffer b) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        const std::size_t waiting = io_.out.size();  // a session ticket waits for the answer
        const int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
        if (io_.out.size() > waiting) {
            // Answers of the library's own on the way (a key update, an alert).
            if (auto fec = co_await flush(); fec) co_return IoResult{fec, 0};
        }
        if (r == 1) co_return IoResult{error_code{}, n};
        if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return IoResult{failure(r), 0};
        if (auto ec = co_await fill()) co_return IoResult{ec, 0};
    }
}

void TlsConn::seal_tickets() {
    if (tickets_owed_ <= 0 || !ssl_ || closing_ || SSL_is_init_finished(ssl_) != 1) return;
    const int owed = std::exchange(tickets_owed_, 0);
    int queued = 0;
    while (queued < owed && SSL_new_session_ticket(ssl_) == 1) ++queued;
    // At a record boundary the queued tickets are written at once, into the sealed records.
    if (queued > 0) SSL_do_handshake(ssl_);
    ERR_clear_error();
}

bool TlsConn::seal(const void* data, std::size_t n) {
    seal_tickets();
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, p, n, &written) != 1) {
            ERR_clear_error();
            return false;
        }
        p += written;
        n -= written;
    }
    return true;
}

asio::awaitable<error_code> TlsConn::flush(Deadline* renew) {
    if (io_.out.empty()) co_return error_code{};
    auto ec = co_await write_all(sock_, asio::buffer(io_.out), renew);
    io_.out.clear();
    co_return ec;
}

void TlsConn::seal_close_notify() {
    if (closing_ || !ssl_) return;
    seal_tickets();
    closing_ = true;
    // The peer's close_notify is taken as read: ours goes out and the connection ends.
    SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

asio::awaitable<void> TlsConn::shutdown() {
    seal_close_notify();
    co_await flush();
}

asio::awaitable<error_code> read_known_body(tcp::socket& up, beast::flat_buffer& ubuf, BodyBytes& body,
                                            std::uint64_t length) {
    const auto n = static_cast<std::size_t>(length);
    body.resize(n);
    const std::size_t have = asio::buffer_copy(asio::buffer(body.data(), n), ubuf.data());
    ubuf.consume(have);
    for (std::size_t at = have; at < n;) {
        auto [ec, got] = co_await read_some(up, asio::buffer(body.data() + at, n - at));
        if (ec) co_return ec;
        at += got;
    }
    co_return error_code{};
}

}  // namespace pw
