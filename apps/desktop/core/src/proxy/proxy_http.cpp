#include "proxy/proxy_http.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "proxy/proxy_socket.hpp"
#include "support/awaitable.hpp"
#include "support/http_head_rules.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"

namespace pw {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

spdlog::logger& log() {
    static spdlog::logger& l = logger(log_targets::kProxyService);
    return l;
}

}  // namespace

namespace {

struct Outcome {
    ProxyResponse res;
    bool close = false;  // the connection ends after this answer (a body left unread, an upgrade)
};

template <class Stream>
struct ClientConn {
    Stream& stream;
    beast::flat_buffer buf;
    Deadline deadline;
    const ProxyConfig& cfg;
    const OwnPorts& own_ports;
    bool https;
    std::string scratch{};  // the upstream request head, then the answer's head; kept between requests
    BodyBytes spare{};      // the last answer's body memory, for the next one (already mapped pages)
    std::optional<tcp::socket> spent{};  // the target's connection, closed once the answer is out
};

// Body memory a connection keeps between requests at most.
constexpr std::size_t kKeptBodyCapacity = 2 * 1024 * 1024;
// An upstream request up to this size fits one loopback segment: TCP_NODELAY changes nothing.
constexpr std::size_t kNagleFreeRequest = 16 * 1024;

Outcome own_answer(unsigned status, std::string_view text, bool close) { return Outcome{plain_response(status, text), close}; }

using UpstreamParser = http::response_parser<http::vector_body<char, UninitAllocator<char>>>;

// The addresses a target is reached on, in order.
const std::array<asio::ip::address, 2> kUpstreamAddresses{asio::ip::address(asio::ip::address_v4::loopback()),
                                                          asio::ip::address(asio::ip::address_v6::loopback())};

// How a connect to the target ended.
enum class Connected { no, yes, under_way };

// Connects to the target on 127.0.0.1, then on ::1, from address `from` on. With `eager`, a
// connect to the first address tried that is still under way is left so (under_way): the
// first write settles it. `no` when no address answers.
template <class Stream>
asio::awaitable<Connected> connect_upstream(ClientConn<Stream>& c, tcp::socket& up, std::uint16_t port,
                                            std::size_t from = 0, bool eager = false) {
    for (std::size_t i = from; i < kUpstreamAddresses.size(); ++i) {
        const asio::ip::address& addr = kUpstreamAddresses[i];
        error_code ignored;
        if (up.is_open()) up.close(ignored);
        // Non-blocking from the start: no mode switch at the connect, and writes can go at once.
        if (open_nonblocking(up, addr.is_v4() ? tcp::v4() : tcp::v6())) continue;
        c.deadline.arm(up, c.cfg.connect_timeout);
        const error_code ec = co_await connect_socket(up, tcp::endpoint(addr, port), !(eager && i == from));
        c.deadline.disarm();
        if (ec == asio::error::in_progress) co_return Connected::under_way;
        if (!ec) co_return Connected::yes;
    }
    co_return Connected::no;
}

// The first bytes on a connection whose connect may still be under way. What the socket takes
// at once shows the connection stands; nothing taken (would block): the connect's end is
// awaited. An error means the connect failed, nothing having been sent.
template <class Stream, class Buffers>
asio::awaitable<error_code> settle_connect(ClientConn<Stream>& c, tcp::socket& up, const Buffers& bufs,
                                           std::size_t& taken) {
    error_code ec;
    taken = up.write_some(bufs, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    c.deadline.arm(up, c.cfg.connect_timeout);
    auto [wec] = co_await up.async_wait(tcp::socket::wait_write, tuple_awaitable);
    c.deadline.disarm();
    if (wec) co_return c.deadline.expired() ? error_code(asio::error::timed_out) : wec;
    co_return socket_error(up.native_handle());
}

// Beast leaves "100 Continue" to us: sent once the upstream connection stands.
template <class Stream>
asio::awaitable<Result<void>> send_continue(ClientConn<Stream>& c) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c.deadline.arm(lowest(c.stream), c.cfg.client_write_timeout);
    auto ec = co_await write_all(c.stream, asio::buffer(kContinue), &c.deadline);
    c.deadline.disarm();
    if (ec) co_return fail("Failed to send 100 Continue: " + ec.message());
    co_return Result<void>{};
}

bool expects_continue(const http::request_parser<http::empty_body>& head) {
    if (head.is_done() || head.get().version() < 11) return false;
    auto e = head.get().find(http::field::expect);
    return e != head.get().end() && beast::iequals(e->value(), "100-continue");
}

// The rest of the request body; an answer of our own when it cannot be read.
template <class Stream>
asio::awaitable<std::optional<Outcome>> read_request_body(ClientConn<Stream>& c,
                                                          http::request_parser<http::vector_body<char>>& bp) {
    c.deadline.arm(lowest(c.stream), c.cfg.request_body_timeout);
    const error_code ec = co_await read_http(c.stream, c.buf, bp, true);
    c.deadline.disarm();
    if (!ec) co_return std::nullopt;
    if (c.deadline.expired()) co_return own_answer(408, "Request body timeout", true);
    if (ec == http::error::body_limit) co_return own_answer(413, "Request body too large", true);
    log().error("Body read error: {}", ec.message());
    co_return own_answer(400, "Failed to read request body", true);
}

// The upstream request head, into `uhead`. Written by hand: Beast would group the added
// X-Forwarded headers with the client's own of the same name instead of appending them.
// `fields` are the request's own header fields (without chunked trailers).
void upstream_head(std::string& uhead, const http::request<http::vector_body<char>>& creq, const http::fields& fields,
                   bool https) {
    const std::vector<char>& body = creq.body();
    uhead.clear();
    uhead.append(creq.method_string()).append(" ").append(creq.target()).append(" HTTP/1.1\r\n");
    auto add = [&uhead](std::string_view name, std::string_view value) {
        uhead.append(name).append(": ").append(value).append("\r\n");
    };
    bool had_length = false;
    ConnectionOptions options;
    // Every Connection field: the range runs in the fields' order, others among them.
    const auto [first, last] = fields.equal_range(http::field::connection);
    for (auto it = first; it != last; ++it)
        if (it->name() == http::field::connection) options.add(it->value());
    for (const auto& f : fields) {
        const auto name = f.name_string();
        if (is_hop_by_hop(name) || options.drops(name)) continue;
        if (f.name() == http::field::content_length) {
            // Exactly one length, the collected one, goes upstream.
            if (had_length) continue;
            had_length = true;
            add(name, std::to_string(body.size()));
            continue;
        }
        add(name, f.value());
    }
    if (!had_length && !body.empty()) add("Content-Length", std::to_string(body.size()));
    if (https) {
        add("X-Forwarded-Proto", "https");
        add("X-Forwarded-Ssl", "on");
        add("X-Forwarded-For", "127.0.0.1");
    }
    // The connection serves this one request: say so (RFC 9112 9.6), so the local server
    // closes first and keeps the TIME_WAIT, not our side's port range.
    uhead.append("Connection: close\r\n\r\n");
}

// Sends the request, then reads the final answer (interim 1xx answers other than 101 skipped)
// into `rp`. An answer of our own when the target fails. With `connecting` (a connect left
// under way), `refused` tells that the connect failed: nothing was sent.
template <class Stream>
asio::awaitable<std::optional<Outcome>> exchange_upstream(ClientConn<Stream>& c, tcp::socket& up,
                                                          beast::flat_buffer& ubuf, std::optional<UpstreamParser>& rp,
                                                          const std::vector<char>& body, bool is_head, bool connecting,
                                                          bool& refused) {
    Deadline& updl = c.deadline;  // the steps never overlap
    const std::array<asio::const_buffer, 2> out_bufs{asio::buffer(c.scratch), asio::buffer(body)};
    // A request of one segment is never held back by Nagle: only a larger one needs the option.
    if (asio::buffer_size(out_bufs) > kNagleFreeRequest) {
        error_code ignored;
        up.set_option(tcp::no_delay(true), ignored);
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out_bufs);
    if (connecting) {
        std::size_t taken = 0;
        if (co_await settle_connect(c, up, out_bufs, taken)) {
            refused = true;
            co_return std::nullopt;
        }
        rest.consume(taken);
    }
    updl.arm(up, c.cfg.upstream_head_timeout);
    error_code ec;
    if (asio::buffer_size(rest) != 0) ec = co_await write_all(up, rest);
    if constexpr (std::is_same_v<Stream, TlsConn>) c.stream.seal_tickets();  // while the target works
    while (!ec) {
        rp.emplace();
        rp->get().body() = std::move(c.spare);
        rp->get().body().clear();
        rp->header_limit(static_cast<std::uint32_t>(c.cfg.max_header_bytes));
        if (is_head) {
            rp->skip(true);
            rp->body_limit(boost::none);
        } else {
            rp->body_limit(c.cfg.max_response_body);
        }
        ec = co_await read_http(up, ubuf, *rp, false);
        if (ec) break;
        const unsigned st = rp->get().result_int();
        if (st >= 100 && st < 200 && st != 101) {
            c.spare = std::move(rp->get().body());
            continue;
        }
        break;
    }
    updl.disarm();
    if (ec) {
        if (updl.expired()) co_return own_answer(504, "Request to target timed out", false);
        if (ec == http::error::body_limit) co_return own_answer(502, "Response body too large", false);
        log().debug("Connection error: {}", ec.message());
        log().error("Send request error: {}", ec.message());
        co_return own_answer(502, "Failed to send request to target", false);
    }
    if (!rp->is_done()) {
        updl.arm(up, c.cfg.response_body_timeout);
        if (const auto length = rp->content_length(); length && !rp->chunked())
            ec = co_await read_known_body(up, ubuf, rp->get().body(), *length);
        else
            ec = co_await read_http(up, ubuf, *rp, true);
        updl.disarm();
        if (ec) {
            if (updl.expired()) co_return own_answer(504, "Response body timeout", false);
            if (ec == http::error::body_limit) co_return own_answer(502, "Response body too large", false);
            log().debug("Connection error: {}", ec.message());
            log().error("Response body error: {}", ec.message());
            co_return own_answer(502, "Failed to read response body", false);
        }
    }
    co_return std::nullopt;
}

// The target's answer as it goes to the client.
Outcome client_answer(UpstreamParser::value_type& ures, bool is_head) {
    const unsigned st = ures.result_int();
    const bool no_body = (st >= 100 && st < 200) || st == 204 || st == 304;
    Outcome out;
    out.res.status = st;
    out.res.reason = std::string(ures.reason());
    // Header lines go straight into wire form: no string pair per header.
    std::string& lines = out.res.wire_headers;
    lines.reserve(512);
    auto line = [&lines](std::string_view name, std::string_view value) {
        lines.append(name).append(": ").append(value).append("\r\n");
    };
    bool res_length = false;
    for (const auto& f : ures) {
        const auto name = f.name_string();
        if (is_hop_by_hop(name)) continue;
        if (f.name() == http::field::content_length) {
            if (is_head) {
                line(name, f.value());  // HEAD keeps the length of the body it did not get
            } else if (!no_body && !res_length) {
                res_length = true;
                line(name, std::to_string(ures.body().size()));
            }
            continue;
        }
        line(name, f.value());
    }
    if (!is_head && !no_body && !res_length) line("Content-Length", std::to_string(ures.body().size()));
    out.res.body = std::move(ures.body());
    // An upgraded connection cannot be bridged: the answer goes out, then the connection ends.
    out.close = st == 101;
    return out;
}

template <class Stream>
asio::awaitable<Result<Outcome>> forward_request(ClientConn<Stream>& c, http::request_parser<http::empty_body>& head,
                                                 std::uint16_t port) {
    const bool body_pending = !head.is_done();
    tcp::socket up(co_await asio::this_coro::executor);
    // A request already whole goes out right behind the connect: on loopback the handshake is
    // over by then, and a refused connect shows at the first write.
    Connected connected = co_await connect_upstream(c, up, port, 0, !body_pending);
    if (connected == Connected::no) co_return own_answer(502, "Target server not running", body_pending);
    if (expects_continue(head)) {
        if (auto sent = co_await send_continue(c); !sent) co_return std::unexpected(sent.error());
    }

    const bool is_head = head.get().method() == http::verb::head;
    // Chunked trailers are parsed in among the fields: the head's own are kept aside to pass on.
    std::optional<http::request_header<>> head_fields;
    if (head.chunked()) head_fields.emplace(head.get().base());
    http::request_parser<http::vector_body<char>> bp(std::move(head));
    bp.body_limit(c.cfg.max_request_body);
    if (!bp.is_done()) {
        if (auto own = co_await read_request_body(c, bp)) co_return std::move(*own);
    }
    const http::fields& fields = head_fields ? static_cast<const http::fields&>(*head_fields) : bp.get();
    upstream_head(c.scratch, bp.get(), fields, c.https);

    PooledBuffer pooled;
    std::optional<UpstreamParser> rp;
    bool refused = false;
    auto own = co_await exchange_upstream(c, up, pooled.buf, rp, bp.get().body(), is_head,
                                          connected == Connected::under_way, refused);
    if (refused) {
        // The first address did not answer after all: the others in turn, each settled.
        if (co_await connect_upstream(c, up, port, 1) == Connected::no)
            co_return own_answer(502, "Target server not running", body_pending);
        own = co_await exchange_upstream(c, up, pooled.buf, rp, bp.get().body(), is_head, false, refused);
    }
    if (own) co_return std::move(*own);
    c.spent.emplace(std::move(up));  // closed by the caller
    co_return client_answer(rp->get(), is_head);
}

template <class Stream>
asio::awaitable<Result<Outcome>> handle_http_request(ClientConn<Stream>& c, http::request_parser<http::empty_body>& head,
                                                     const RoutesHandle& routes) {
    const auto& req = head.get();
    const bool body_pending = !head.is_done();
    {
        // Framing that would let a body pass for the next request, or a second Host.
        RequestHeadRules rules;
        for (const auto& f : req) rules.add(f.name_string(), f.value());
        if (auto refusal = rules.check(req.version())) co_return own_answer(refusal->status, refusal->text, true);
    }
    auto host_it = req.find(http::field::host);
    if (host_it == req.end() || !is_visible_ascii(host_it->value()))
        co_return own_answer(400, "Missing Host header", body_pending);
    const std::string_view value = host_it->value();
    const std::string_view host = value.substr(0, value.find(':'));

    const std::optional<std::uint16_t> port = routes->lookup(host);
    if (!port) {
        if (log().should_log(spdlog::level::debug)) log().debug("Unknown domain: {}", log_safe(host));
        co_return Outcome{not_found_response(host), body_pending};
    }
    if (c.own_ports.contains(*port)) {
        // Connecting would reach this proxy again, and each hop would connect once more.
        log().warn("Routing loop: {} is routed to port {}, where the proxy itself listens", log_safe(host), *port);
        co_return Outcome{loop_detected_response(host, *port), body_pending};
    }
    if (auto up = req.find(http::field::upgrade); up != req.end()) {
        std::string_view v = up->value();
        if (!is_visible_ascii(v)) v = {};
        if (to_lower_ascii(v).find("websocket") != std::string::npos && log().should_log(spdlog::level::debug))
            log().debug("WebSocket upgrade for {} -> port {}", log_safe(host), *port);
    }
    co_return co_await forward_request(c, head, *port);
}

thread_local const std::atomic<int>* t_loop_connections = nullptr;

// Not inlined: a coroutine must read the thread_local of the thread it runs on.
[[gnu::noinline]] bool others_on_this_loop() {
    const std::atomic<int>* n = t_loop_connections;
    return !n || n->load(std::memory_order_relaxed) > 1;  // outside the loops: as if there were
}

bool is_http_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category();
}

// Ends a plain connection whose client may still be sending: our side is shut, what the client
// still sends is read and dropped for a moment, so the answer is not lost to a reset.
asio::awaitable<void> finish_connection(tcp::socket& sock, Deadline& dl) {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::vector<char> scratch(16 * 1024);
    std::size_t total = 0;
    dl.arm(sock, std::chrono::seconds(1));
    while (total < 4 * 1024 * 1024) {
        auto [rec, n] = co_await read_some(sock, asio::buffer(scratch));
        if (rec) break;
        total += n;
    }
    dl.disarm();
}

asio::awaitable<void> finish_connection(TlsConn&, Deadline&) { co_return; }  // the TLS side shuts down itself

// Head and body in one gathered write (over TLS, sealed in pieces; a last answer with
// close_notify). The version is the request's; Connection says whether the connection stays.
// Every byte the client takes renews `renew`: a slow reader is cut only when it stops. An
// answer to HEAD is its head alone, with the Content-Length a GET would get.
template <class Stream>
asio::awaitable<error_code> write_response(Stream& stream, const ProxyResponse& res, unsigned version, bool close,
                                           bool head_only, std::string& head, Deadline& renew) {
    head.clear();
    head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(res.status)).append(" ");
    if (!res.reason.empty()) {
        head.append(res.reason);
    } else {
        auto phrase = http::obsolete_reason(static_cast<http::status>(res.status));
        const std::string_view p(phrase.data(), phrase.size());
        head.append(p == "<unknown-status>" ? std::string_view("Unknown") : p);
    }
    head.append("\r\n");
    for (const auto& [n, v] : res.headers) head.append(n).append(": ").append(v).append("\r\n");
    head.append(res.wire_headers);
    if (close && version >= 11) head.append("Connection: close\r\n");
    if (!close && version < 11) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                                 asio::buffer(res.body.data(), head_only ? 0 : res.body.size())};
    if (close) co_return co_await write_last(stream, bufs, &renew);
    co_return co_await write_all(stream, bufs, &renew);
}

}  // namespace

void enter_connection_loop(const std::atomic<int>* count) { t_loop_connections = count; }

template <class Stream>
asio::awaitable<Result<void>> serve_http_connection(Stream& stream, RoutesHandle routes, bool https,
                                                    const ProxyConfig& cfg, const OwnPorts& own_ports) {
    auto ex = co_await asio::this_coro::executor;
    ClientConn<Stream> c{stream, beast::flat_buffer{}, Deadline(ex), cfg, own_ports, https};
    tcp::socket& sock = lowest(stream);
    ensure_nonblocking(sock);  // reads and writes complete at once when they can
    bool first = true;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(cfg.max_header_bytes));
        head.body_limit(cfg.max_request_body);
        c.deadline.arm(sock, first ? cfg.header_timeout : cfg.idle_timeout);
        const error_code ec = co_await read_http(stream, c.buf, head, false);
        c.deadline.disarm();
        first = false;
        if (ec) {
            if (ec == http::error::end_of_stream || c.deadline.expired() || ec == asio::error::eof ||
                ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message)
                co_return Result<void>{};
            if (!is_http_parse_error(ec)) co_return fail(ec.message());
            ProxyResponse res = ec == http::error::header_limit ? plain_response(431, "Request header fields too large")
                                : ec == http::error::body_limit ? plain_response(413, "Request body too large")
                                                                : plain_response(400, "Bad request");
            c.deadline.arm(sock, cfg.client_write_timeout);
            const bool head_only = head.get().method() == http::verb::head;  // when the start line was read
            co_await write_response(stream, res, 11, true, head_only, c.scratch, c.deadline);
            c.deadline.disarm();
            co_await finish_connection(stream, c.deadline);
            co_return Result<void>{};
        }
        const unsigned version = head.get().version();
        const bool keep_alive = head.keep_alive();  // every Connection field, not the first alone
        const bool head_only = head.get().method() == http::verb::head;
        auto out = co_await handle_http_request(c, head, routes);
        if (!out) co_return std::unexpected(out.error());
        const bool close = out->close || !keep_alive;
        // An answer on a connection that stays goes out at the loop's next turn, with those of
        // the other connections served in this one: the clients' next requests then arrive
        // while the loop is busy and are taken in one wait, each not waking it alone. A last
        // answer goes at once, and so does an answer with no other connection on the loop: there
        // is nothing to wait for. The target's connection is closed before a wait (held through
        // it, it costs the busy loop more) or else once the answer is out, not while the client
        // waits.
        if (!close && others_on_this_loop()) {
            c.spent.reset();
            co_await asio::post(ex, asio::use_awaitable);
        }
        c.deadline.arm(sock, cfg.client_write_timeout);
        auto wec = co_await write_response(stream, out->res, version, close, head_only, c.scratch, c.deadline);
        c.deadline.disarm();
        c.spent.reset();
        if (wec) co_return fail(wec.message());
        if (out->res.body.capacity() <= kKeptBodyCapacity) c.spare = std::move(out->res.body);
        if (close) {
            co_await finish_connection(stream, c.deadline);
            co_return Result<void>{};
        }
    }
}

template asio::awaitable<Result<void>> serve_http_connection(tcp::socket&, RoutesHandle, bool, const ProxyConfig&,
                                                             const OwnPorts&);
template asio::awaitable<Result<void>> serve_http_connection(TlsConn&, RoutesHandle, bool, const ProxyConfig&,
                                                             const OwnPorts&);

}  // namespace pw
