#pragma once
// Reads and writes on the proxy's connections. Writes go out at once, with no trip through the
// event loop, as far as the socket takes them; only the rest waits for writability. The sockets
// are in non-blocking mode.
//
// TlsConn is a TLS server connection that decrypts from its own read buffer and seals what it
// sends into one buffer, written with as few system calls as the socket takes. The client's
// first bytes are read into that buffer before the configuration is chosen (by the name they
// carry), and the handshake starts from them. TLS 1.3 session tickets are made after the
// handshake, off the path of the first request (see seal_tickets), and wait for the first answer;
// a closing answer carries close_notify: each goes out in the same write.
//
// read_http parses a request or an answer from either stream as Beast's read does, from the
// stream's own reads; read_known_body reads a body of announced length straight into its memory.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "proxy/proxy_buffers.hpp"
#include "proxy/proxy_deadline.hpp"
#include "support/awaitable.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace pw {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// What the socket has, at most `b`; waits while it has nothing. End of stream: eof.
inline boost::asio::awaitable<IoResult> read_some(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b) {
    return s.async_read_some(b, tuple_awaitable);
}

// Writes all of `bufs`: what the socket takes at once needs no wait, only the rest (a full
// send buffer) waits for writability. Bytes taken renew `renew`, when given.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& s, const Buffers& bufs,
                                                            Deadline* renew = nullptr) {
    namespace asio = boost::asio;
    boost::beast::buffers_suffix<Buffers> rest(bufs);
    while (asio::buffer_size(rest) != 0) {
        boost::system::error_code ec;
        const std::size_t n = s.write_some(rest, ec);
        rest.consume(n);
        if (n != 0 && renew) renew->renew();
        if (!ec) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        auto [wec] = co_await s.async_wait(asio::ip::tcp::socket::wait_write, tuple_awaitable);
        if (wec) co_return wec;
    }
    co_return boost::system::error_code{};
}

class TlsConn {
public:
    explicit TlsConn(boost::asio::ip::tcp::socket sock);
    ~TlsConn();
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // Before start: the client's next bytes, appended to those received(); end of stream: eof,
    // a full buffer: no_buffer_space.
    boost::asio::awaitable<IoResult> receive();
    [[nodiscard]] std::span<const std::uint8_t> received() const;
    // Makes the server connection with `ctx`'s configuration; false when the TLS library
    // cannot. The handshake reads what was received first.
    bool start(SSL_CTX* ctx);

    boost::asio::ip::tcp::socket& socket() { return sock_; }
    SSL* native_handle() { return ssl_; }

    boost::asio::awaitable<boost::system::error_code> handshake();
    // Decrypted bytes, at most `b`. The peer's close_notify: eof; its end without one:
    // boost::asio::ssl::error::stream_truncated.
    boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer b);
    // Seals bytes into records that wait for flush(); false when the TLS library fails.
    bool seal(const void* data, std::size_t n);
    [[nodiscard]] std::size_t sealed() const { return io_.out.size(); }
    // Seals close_notify, once: nothing is sealed after it.
    void seal_close_notify();
    // Makes and seals the TLS 1.3 session tickets the handshake owes (the context's count, one
    // after a resumed session), to go out with the next write. Called while a target works on
    // the first request; sealing anything else does it first otherwise.
    void seal_tickets();
    // Writes the sealed records; bytes taken renew `renew`, when given.
    boost::asio::awaitable<boost::system::error_code> flush(Deadline* renew = nullptr);
    // Sends close_notify (unless sealed already) without waiting for the peer's: the
    // connection closes either way.
    boost::asio::awaitable<void> shutdown();

    // What the TLS library reads from and writes to.
    struct Pipes {
        std::unique_ptr<char[]> in;  // bytes read from the socket, [in_at, in_end) not yet taken
        std::size_t in_at = 0, in_end = 0;
        std::string out;  // sealed records not yet written
    };

private:
    boost::asio::awaitable<boost::system::error_code> fill();
    boost::system::error_code failure(int ret);
    boost::asio::ip::tcp::socket sock_;
    SSL* ssl_ = nullptr;
    Pipes io_;
    bool closing_ = false;  // close_notify sealed
    int tickets_owed_ = 0;
};

inline boost::asio::awaitable<IoResult> read_some(TlsConn& c, boost::asio::mutable_buffer b) {
    return c.read_some(b);
}

// Sealed and written this much at a time: the client reads one piece while the next is sealed.
inline constexpr std::size_t kSealedPiece = 256 * 1024;
// Up to this size a write's buffers go into one record.
inline constexpr std::size_t kOneRecord = 16 * 1024;

// Seals a small write's buffers as one record.
template <class Buffers>
bool seal_one_record(TlsConn& c, const Buffers& bufs) {
    thread_local char one[kOneRecord];
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(one), bufs);
    return c.seal(one, n);
}

// Seals and writes `bufs`; with `last`, close_notify goes with them. Bytes taken renew `renew`.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(TlsConn& c, const Buffers& bufs, Deadline* renew = nullptr,
                                                            bool last = false) {
    namespace asio = boost::asio;
    if (asio::buffer_size(bufs) <= kOneRecord &&
        std::distance(asio::buffer_sequence_begin(bufs), asio::buffer_sequence_end(bufs)) > 1) {
        if (!seal_one_record(c, bufs)) co_return asio::error::fault;
    } else {
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            const asio::const_buffer b(*it);
            const char* p = static_cast<const char*>(b.data());
            std::size_t left = b.size();
            while (left > 0) {
                const std::size_t k = std::min(left, kSealedPiece);
                if (!c.seal(p, k)) co_return asio::error::fault;
                p += k;
                left -= k;
                if (c.sealed() >= kSealedPiece) {
                    if (auto ec = co_await c.flush(renew)) co_return ec;
                }
            }
        }
    }
    if (last) c.seal_close_notify();
    co_return co_await c.flush(renew);
}

// The last write on a connection: over TLS, close_notify goes in the same write.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_last(boost::asio::ip::tcp::socket& s, const Buffers& bufs,
                                                             Deadline* renew = nullptr) {
    return write_all(s, bufs, renew);
}
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_last(TlsConn& c, const Buffers& bufs,
                                                             Deadline* renew = nullptr) {
    return write_all(c, bufs, renew, true);
}

// The socket under a stream.
inline boost::asio::ip::tcp::socket& lowest(boost::asio::ip::tcp::socket& s) { return s; }
inline boost::asio::ip::tcp::socket& lowest(TlsConn& s) { return s.socket(); }

// Reads into `p` until its header (`whole`: its whole message) is parsed, as Beast's
// read_header and read do, but straight from the stream's own reads: no composed operation
// with its allocations and hand-offs. End of stream before a byte of the message:
// end_of_stream; within one: partial_message.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_http(Stream& stream, boost::beast::flat_buffer& buf,
                                                            boost::beast::http::basic_parser<isRequest>& p,
                                                            bool whole) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using boost::system::error_code;
    auto done = [&] { return whole ? p.is_done() : p.is_header_done(); };
    while (!done()) {
        if (buf.size() != 0) {
            error_code ec;
            buf.consume(p.put(buf.data(), ec));
            if (!ec) continue;
            if (ec != http::error::need_more) co_return ec;
        }
        const std::size_t size = beast::read_size(buf, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await read_some(stream, buf.prepare(size));
        if (ec == asio::error::eof) {
            if (!p.got_some()) co_return http::error::end_of_stream;
            error_code eof_ec;
            p.put_eof(eof_ec);
            co_return eof_ec;
        }
        if (ec) co_return ec;
        buf.commit(n);
    }
    co_return error_code{};
}

// A body of known length (its limit already checked with the head) goes straight into the
// answer's memory: no copy through the read buffer, and reads as large as the socket has.
boost::asio::awaitable<boost::system::error_code> read_known_body(boost::asio::ip::tcp::socket& up,
                                                                  boost::beast::flat_buffer& ubuf, BodyBytes& body,
                                                                  std::uint64_t length);

}  // namespace pw
