/*
 * Fetches an https URL over a fresh TLS connection per request and hands the body to a callback in
 * pieces. https_get runs the redirect loop and calls fetch_once for each hop, which drives one
 * Exchange in a fixed order: connect, send the request, read the head, judge the status, read the
 * body, check that nothing follows. One Deadline is shared by all hops, so time spent on redirects
 * counts against the total. Errors travel back as Result values, and pieces already handed on are
 * not taken back when a later step fails.
 */
#include "updater/https_get.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/awaitable.hpp"
#include "support/http_head_rules.hpp"

namespace pw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Literal concatenation, so PW_VERSION has to be defined as a string literal.
constexpr std::string_view kUserAgent = "PondWisp/" PW_VERSION;

struct Endpoint {
    std::string host;         // for resolving, SNI and the certificate check
    std::string port;
    std::string host_header;  // as in the URL
    std::string target;       // path and query
    // Selects the certificate check in expect_peer: by address, without SNI, or by name.
    bool ip = false;
};

Result<boost::urls::url> parse_https(std::string_view text, std::string_view what) {
    auto u = boost::urls::parse_uri(text);
    if (!u) return fail(std::string(what) + " \"" + std::string(text) + "\" is not a URL");
    if (u->scheme_id() != boost::urls::scheme::https)
        return fail(std::string(what) + " \"" + std::string(text) + "\" is not an HTTPS URL");
    if (u->encoded_host().empty()) return fail(std::string(what) + " \"" + std::string(text) + "\" names no host");
    // The parsed view points into the caller's text; the copy owns its characters, so the result
    // may outlive that text.
    return boost::urls::url(*u);
}

Endpoint endpoint_of(const boost::urls::url& u) {
    Endpoint e;
    auto type = u.host_type();
    e.ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
    // An IPv6 address loses its brackets here, as the resolver and the certificate check need it,
    // but keeps them in host_header.
    e.host = e.ip ? std::string(u.host_address()) : std::string(u.host_name());
    e.port = u.has_port() ? std::string(u.port()) : "443";
    e.host_header = std::string(u.encoded_host_and_port());
    e.target = std::string(u.encoded_target());
    if (e.target.empty()) e.target = "/";
    return e;
}

// Combines a limit per step with an optional end for the whole exchange. Callers ask next() anew
// before a timed step, because the answer shrinks as the end comes near.
class Deadline {
public:
    Deadline(milliseconds step, std::optional<milliseconds> total)
        : step_(step), start_(Clock::now()), end_(total ? std::optional(start_ + *total) : std::nullopt) {}
    // The limit of the next step; zero once the whole exchange is out of time.
    Clock::duration next() const {
        if (!end_) return step_;
        auto left = *end_ - Clock::now();
        // With a step of 30 s and 12 s left the answer is 12 s; once the end has passed, the
        // negative rest is raised to zero.
        return std::max(Clock::duration::zero(), std::min<Clock::duration>(step_, left));
    }
    // Ends the whole exchange no later than `allowed` after its start.
    void limit_to(Clock::duration allowed) {
        auto end = start_ + allowed;
        // Only ever moves the end earlier, so a sized limit cannot stretch a shorter
        // total_timeout.
        if (!end_ || end < *end_) end_ = end;
    }
    bool passed() const { return end_ && Clock::now() >= *end_; }
    // The whole exchange's time, rounded up to seconds.
    long long allowed_seconds() const {
        // The 0 for an exchange without an end does not reach a message, since body_failure asks
        // only after passed() was true.
        return end_ ? std::chrono::ceil<std::chrono::seconds>(*end_ - start_).count() : 0;
    }

private:
    milliseconds step_;
    Clock::time_point start_;
    std::optional<Clock::time_point> end_;
};

// The time a body of `bytes` may take under `limit`.
Clock::duration sized_time(const HttpsGetOptions::SizedLimit& limit, std::uint64_t bytes) {
    // A rate of 0 would divide by zero, so it counts as 1.
    auto rate = std::max<std::uint64_t>(limit.min_rate, 1);
    // Whole seconds and the remainder are scaled separately, which keeps the products smaller than
    // bytes * 1000 would be. For 2500 bytes at 1000 a second this is 2000 + 500 = 2500 ms.
    auto ms = bytes / rate * 1000 + bytes % rate * 1000 / rate;
    return limit.floor + milliseconds(static_cast<milliseconds::rep>(ms));
}

std::string describe(const boost::system::error_code& ec, const std::string& host) {
    // The TLS layer reports the socket's expiry as a cancellation; nothing else cancels here.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "the connection to " + host + " timed out";
    return ec.message();
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Sets the name (or address) the certificate must carry, and SNI for names.
Result<void> expect_peer(Stream& stream, const Endpoint& e) {
    SSL* ssl = stream.native_handle();
    // SNI only tells the server which name is wanted; SSL_set1_host is what makes verification
    // compare the name with the certificate. Both must succeed for a name, while an address is set
    // as an IP to match.
    bool ok = e.ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                   : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 && SSL_set1_host(ssl, e.host.c_str()) == 1;
    if (!ok) return fail("cannot check the certificate of " + e.host);
    // Refuses certificate names such as w*.example.com, where the wildcard covers part of a label;
    // *.example.com still matches.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Without this mode a client handshake would succeed even if the certificate failed
    // verification.
    stream.set_verify_mode(asio::ssl::verify_peer);
    return {};
}

// One request and its answer on a connection of its own, step by step.
class Exchange {
public:
    // Keeps references to the URL, the options and the deadline, so these must outlive the
    // exchange. It dereferences o.tls, which is why https_get refuses a null context first.
    Exchange(const asio::any_io_executor& ex, const boost::urls::url& url, const HttpsGetOptions& o, Deadline& d)
        : url_(url), e_(endpoint_of(url)), o_(o), d_(d), stream_(ex, *o.tls) {
        parser_.body_limit(boost::none);  // read_body counts the bytes against max_bytes
    }

    // Resolves the host, connects and completes the TLS handshake with its certificate checked.
    asio::awaitable<Result<void>> connect() {
        tcp::resolver resolver(stream_.get_executor());
        auto [rec, endpoints] = co_await resolver.async_resolve(e_.host, e_.port, tuple_awaitable);
        if (rec) co_return fail("cannot resolve " + e_.host + ": " + rec.message());
        // The expiry is set again before each timed operation; otherwise the next one would run on
        // what the previous one left over.
        socket().expires_after(d_.next());
        auto [cec, _] = co_await socket().async_connect(endpoints, tuple_awaitable);
        if (cec) co_return fail("cannot connect to " + e_.host_header + ": " + describe(cec, e_.host));

        // Must come before the handshake, which sends the SNI name and verifies the certificate.
        if (auto p = expect_peer(stream_, e_); !p) co_return p;
        // OpenSSL's error queue belongs to the thread, and old entries in it could be mistaken for
        // a failure of this handshake.
        ERR_clear_error();
        socket().expires_after(d_.next());
        auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (!hec) co_return Result<void>{};
        // A rejected certificate has its own reason here. X509_V_OK means the handshake failed for
        // something else, such as a time-out, and the error code describes it.
        long v = SSL_get_verify_result(stream_.native_handle());
        if (v != X509_V_OK)
            co_return fail("the certificate of " + e_.host + " is not trusted: " + X509_verify_cert_error_string(v));
        co_return fail("the TLS handshake with " + e_.host_header + " failed: " + describe(hec, e_.host));
    }

    asio::awaitable<Result<void>> send_request() {
        http::request<http::empty_body> req{http::verb::get, e_.target, 11};
        req.set(http::field::host, e_.host_header);
        req.set(http::field::user_agent, kUserAgent);
        req.set(http::field::accept, "*/*");
        // The connection serves one request, and expect_end counts on the server closing it after
        // the answer.
        req.set(http::field::connection, "close");
        socket().expires_after(d_.next());
        auto [ec, _] = co_await http::async_write(stream_, req, tuple_awaitable);
        if (ec) co_return fail("cannot send the request to " + e_.host_header + ": " + describe(ec, e_.host));
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> read_head() {
        socket().expires_after(d_.next());
        // The read may take in the first bytes of the body along with the head. They stay in buf_,
        // so read_body must go on with the same buffer and parser.
        auto [ec, _] = co_await http::async_read_header(stream_, buf_, parser_, tuple_awaitable);
        if (ec) co_return fail("no answer from " + e_.host_header + ": " + describe(ec, e_.host));
        co_return Result<void>{};
    }

    // Where a redirect points; nothing for any other answer.
    Result<std::optional<std::string>> redirect_location() const {
        unsigned status = parser_.get().result_int();
        if (!is_redirect_status(status)) return std::nullopt;
        auto loc = parser_.get()[http::field::location];
        if (loc.empty()) return fail("the server answered " + std::to_string(status) + " without a Location");
        return std::optional<std::string>(std::string(loc));
    }

    // A 2xx answer's Content-Length, when it announces one, within max_bytes.
    Result<std::optional<std::uint64_t>> accepted_length() const {
        unsigned status = parser_.get().result_int();
        // Integer division keeps the hundreds: 204 gives 2 and passes, 404 gives 4 and fails.
        if (status / 100 != 2)
            return fail("the server answered " + std::to_string(status) + " for " + std::string(url_.buffer()));
        auto cl = parser_.content_length();
        if (!cl) return std::nullopt;
        // An announced length above the cap fails before any piece is handed on; read_body still
        // counts, for answers that announce none.
        if (*cl > o_.max_bytes)
            return fail("the file is " + std::to_string(*cl) + " bytes, above the limit of " + std::to_string(o_.max_bytes));
        return std::optional<std::uint64_t>(*cl);
    }

    // Hands the body on piece by piece until the parser has all of it.
    asio::awaitable<Result<void>> read_body(std::optional<std::uint64_t> announced, const HttpsChunkHandler& on_chunk) {
        std::vector<char> chunk(64 * 1024);
        std::uint64_t received = 0;
        while (!parser_.is_done()) {
            // The parser moves this pointer forward and reduces the size as it fills the chunk, so
            // both are reset for every read.
            parser_.get().body().data = chunk.data();
            parser_.get().body().size = chunk.size();
            socket().expires_after(d_.next());
            auto [ec, _] = co_await http::async_read(stream_, buf_, parser_, tuple_awaitable);
            // need_buffer only says that the chunk is full while more body is to come, so the loop
            // goes on.
            if (ec == http::error::need_buffer) ec = {};
            // The size now holds the unused room: 65536 - 61440 left means 4096 bytes arrived.
            std::size_t n = chunk.size() - parser_.get().body().size;
            if (n > 0) {
                received += n;
                // Tested before the callback, so the handler is not given more than max_bytes in
                // total.
                if (received > o_.max_bytes)
                    co_return fail("the file is larger than the limit of " + std::to_string(o_.max_bytes) + " bytes");
                if (auto r = on_chunk(std::string_view(chunk.data(), n)); !r) co_return r;
            }
            // Looked at after the bytes of the same read were handed on, so the count in the
            // message includes them.
            if (ec) co_return body_failure(ec, received, announced);
        }
        co_return Result<void>{};
    }

    // The connection closes after the answer: anything more is a body longer than announced.
    asio::awaitable<Result<void>> expect_end(std::uint64_t announced) {
        // Surplus bytes may have been read together with the end of the body; only when there are
        // none is the socket asked.
        std::size_t extra = buf_.size();
        if (extra == 0) {
            std::array<char, 512> more{};
            socket().expires_after(std::min<Clock::duration>(d_.next(), std::chrono::seconds(5)));
            // The error is dropped on purpose: a close or a time-out brings no bytes and counts as
            // a proper end. The cap of 5 s bounds the wait for a server that keeps the connection
            // open.
            std::tie(std::ignore, extra) = co_await stream_.async_read_some(asio::buffer(more), tuple_awaitable);
        }
        if (extra > 0) co_return fail("the server sent more than the announced " + std::to_string(announced) + " bytes");
        co_return Result<void>{};
    }

private:
    // The timer sits in the TCP layer below TLS, so an expiry set here also covers the handshake
    // and the encrypted reads and writes.
    beast::tcp_stream& socket() { return beast::get_lowest_layer(stream_); }

    std::unexpected<Error> body_failure(const boost::system::error_code& ec, std::uint64_t received,
                                        std::optional<std::uint64_t> announced) const {
        // Asked first, because a step cut short by the overall end also looks like a time-out of
        // the connection.
        if (d_.passed())
            return fail("the download did not finish in the " + std::to_string(d_.allowed_seconds()) + " s allowed (" +
                        std::to_string(received) + (announced ? " of " + std::to_string(*announced) : std::string()) +
                        " bytes received)");
        // Time-outs are left to the general message below; other errors before the announced end
        // are reported as a short body.
        if (announced && ec != beast::error::timeout && ec != asio::error::operation_aborted)
            return fail("the download ended after " + std::to_string(received) + " of " + std::to_string(*announced) +
                        " bytes");
        return fail("the download from " + e_.host_header + " failed: " + describe(ec, e_.host));
    }

    const boost::urls::url& url_;
    Endpoint e_;
    const HttpsGetOptions& o_;
    Deadline& d_;
    Stream stream_;
    beast::flat_buffer buf_;
    http::response_parser<http::buffer_body> parser_;
};

// One request. Answers the Location of a redirect, or nothing once the body has been handed on.
asio::awaitable<Result<std::optional<std::string>>> fetch_once(const boost::urls::url& url, const HttpsGetOptions& o,
                                                               Deadline& d, const HttpsHeadHandler& on_head,
                                                               const HttpsChunkHandler& on_chunk) {
    Exchange x(co_await asio::this_coro::executor, url, o, d);
    if (auto r = co_await x.connect(); !r) co_return std::unexpected(r.error());
    if (auto r = co_await x.send_request(); !r) co_return std::unexpected(r.error());
    if (auto r = co_await x.read_head(); !r) co_return std::unexpected(r.error());
    // Returns both an error and a redirect target. A redirect's own body stays unread, and its
    // connection goes away with x.
    if (auto location = x.redirect_location(); !location || *location) co_return location;

    auto announced = x.accepted_length();
    if (!announced) co_return std::unexpected(announced.error());
    // Without an announced length the largest allowed body sets the time. The limit counts from
    // the start of the first hop, not from this head.
    if (o.sized_limit) d.limit_to(sized_time(*o.sized_limit, announced->value_or(o.max_bytes)));
    // on_head may be empty, as https_get_text passes it; on_chunk is called without such a test
    // and must be set.
    if (on_head) on_head(*announced);
    if (auto r = co_await x.read_body(*announced, on_chunk); !r) co_return std::unexpected(r.error());
    if (*announced)
        if (auto r = co_await x.expect_end(**announced); !r) co_return std::unexpected(r.error());
    co_return std::optional<std::string>();
}

}  // namespace

// Runs the same check that https_get applies to its URL, without any network traffic.
Result<void> require_https_url(std::string_view url, std::string_view what) {
    auto u = parse_https(url, what);
    if (!u) return std::unexpected(u.error());
    return {};
}

// Takes its arguments by value so that the coroutine owns them across suspensions; fetch_once then
// borrows them by reference.
asio::awaitable<Result<void>> https_get(std::string url, HttpsGetOptions options, HttpsHeadHandler on_head,
                                        HttpsChunkHandler on_chunk) {
    if (!options.tls) co_return fail("no TLS context for " + url);
    Deadline d(options.step_timeout, options.total_timeout);
    auto current = parse_https(url, "The URL");
    if (!current) co_return std::unexpected(current.error());
    for (int hop = 0;; ++hop) {
        auto r = co_await fetch_once(*current, options, d, on_head, on_chunk);
        if (!r) co_return std::unexpected(r.error());
        if (!*r) co_return Result<void>{};
        // With max_redirects at 5, hops 0 to 4 may redirect and a redirect at hop 5 fails, which
        // makes six requests at most.
        if (hop >= options.max_redirects) co_return fail("too many redirects from " + url);
        auto ref = boost::urls::parse_uri_reference(**r);
        if (!ref) co_return fail("the server redirected to \"" + **r + "\", which is not a URL");
        boost::urls::url next = *current;
        // Location may be relative: /b keeps the current scheme and host. Resolving works on a
        // copy of the current URL.
        if (!next.resolve(*ref)) co_return fail("the server redirected to \"" + **r + "\", which is not a URL");
        // Each target passes the same check as the first URL, so a redirect to plain http ends the
        // fetch.
        auto checked = parse_https(next.buffer(), "The server redirected to");
        if (!checked) co_return std::unexpected(checked.error());
        current = std::move(checked);
    }
}

asio::awaitable<Result<std::string>> https_get_text(std::string url, HttpsGetOptions options) {
    std::string body;
    // The lambda refers to body in this coroutine's frame, which stays alive while https_get is
    // awaited. max_bytes bounds the text, and a failed fetch discards what had arrived.
    auto r = co_await https_get(std::move(url), std::move(options), nullptr, [&](std::string_view c) {
        body.append(c);
        return Result<void>{};
    });
    if (!r) co_return std::unexpected(r.error());
    co_return body;
}

}  // namespace pw
