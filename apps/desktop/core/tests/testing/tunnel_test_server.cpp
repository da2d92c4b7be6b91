/*
 * Accepts loopback WebSocket connections on one io_context thread and lets a test script them or,
 * in relay mode, carries public HTTP requests through them. accept_loop passes a socket to
 * serve_upgrade, whose connection then sits in read_loop; outgoing frames go through a queue that
 * pump drains. Tests post their sends to the server's thread and take received texts under a
 * mutex. In relay mode relay_request queues a request frame and sleeps on a timer until relay_text
 * or relay_ended wakes it. While the thread runs, the relay's tables are used on it alone and need
 * no lock.
 */
#include "testing/tunnel_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <thread>

#include "support/awaitable.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "tunnel/tunnel_protocol.hpp"

namespace pw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The arguments come URL first, while the Connected message takes the subdomain first.
void ServerConnection::send_connected(const std::string& public_url, const std::string& subdomain) {
    send_text(write_message(tunnel_message::Connected{subdomain, public_url}));
}
// The body goes out as given. relay_request base64-encodes its bodies, so a script that wants the
// same form must encode before calling.
void ServerConnection::send_request(const std::string& id, const std::string& method, const std::string& path,
                                    const HeaderMap& headers, const std::optional<std::string>& body) {
    send_text(write_message(tunnel_message::Request{id, method, path, headers, body}));
}
void ServerConnection::send_ping(std::int64_t ts) { send_text(write_message(tunnel_message::Ping{ts})); }
void ServerConnection::send_error(const std::string& message) {
    send_text(write_message(tunnel_message::Error{message, std::nullopt}));
}

// Texts that arrived before the call count too. The end of the connection does not cut the wait
// short: with nothing queued, nullopt comes only after the full timeout.
std::optional<std::string> ServerConnection::next_text(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !texts_.empty(); })) return std::nullopt;
    auto t = std::move(texts_.front());
    texts_.pop_front();
    return t;
}

// nullopt means a timeout only; a text that is not JSON makes parse throw.
std::optional<ordered_json> ServerConnection::next_json(std::chrono::milliseconds timeout) {
    auto t = next_text(timeout);
    if (!t) return std::nullopt;
    return ordered_json::parse(*t);
}

// Wakes on on_end, not on the close frame itself, so got_close_frame has its final value once this
// returns true.
bool ServerConnection::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
}
bool ServerConnection::got_close_frame() {
    std::lock_guard lk(mu_);
    return close_frame_;
}
// Counts the texts received since the start, including those next_text has already taken; binary
// frames are not counted.
std::size_t ServerConnection::received_count() {
    std::lock_guard lk(mu_);
    return received_;
}
void ServerConnection::on_text(std::string text) {
    std::lock_guard lk(mu_);
    texts_.push_back(std::move(text));
    ++received_;
    cv_.notify_all();
}
void ServerConnection::on_end(bool close_frame) {
    std::lock_guard lk(mu_);
    ended_ = true;
    // The control callback may have seen a close frame before the read failed with some other
    // error, so a false here must not clear the flag.
    close_frame_ = close_frame_ || close_frame;
    cv_.notify_all();
}
// Notifies nobody, because no wait depends on close_frame_ alone; wait_ended is woken by the
// on_end that follows.
void ServerConnection::on_close_frame() {
    std::lock_guard lk(mu_);
    close_frame_ = true;
}

// Shared by the server object and its coroutines, which hold it by shared_ptr. `io` is only a
// reference, so the acceptors, sockets and timers in here must be gone before the io_context is
// destroyed.
struct TestTunnelServer::State {
    asio::io_context& io;
    explicit State(asio::io_context& i) : io(i) {}
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ServerConnection>> pending;
    std::vector<std::shared_ptr<void>> keep;  // stalled sockets and live connections
    bool auto_pong = false;
    bool stall = false;
    int accepted = 0;

    // Relay mode. The flag and the port are read under `mu`; the rest lives on the server's
    // thread only.
    bool relay = false;
    std::uint16_t public_port = 0;
    std::chrono::milliseconds answer_timeout{60000};
    std::function<void(const std::string&)> relay_log;
    std::optional<tcp::acceptor> public_acceptor;
    // One public request waiting for its answer. After the wake-up its fields tell the outcome: a
    // response is an answer, a null conn means the tunnel ended, and neither means the timer ran
    // out. `conn` is compared but never dereferenced.
    struct Waiter {
        explicit Waiter(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;  // cancelled when the answer comes or the tunnel ends
        const ServerConnection* conn = nullptr;
        std::optional<tunnel_message::Response> response;
    };
    // Weak, so an entry does not keep an ended connection alive; users must lock() it and handle
    // null.
    std::map<std::string, std::weak_ptr<ServerConnection>> tunnels;  // by subdomain
    std::map<std::string, std::shared_ptr<Waiter>> waiting;          // by request id
    // Counts across all tunnels, so two tunnels never share a request id.
    std::uint64_t next_request = 1;

    void log_relay(const std::string& line) {
        std::function<void(const std::string&)> f;
        {
            // The callback is copied under the lock and called after it is released, so it may
            // itself call set_relay_log or public_port, which take the same mutex.
            std::lock_guard lk(mu);
            f = relay_log;
        }
        if (f) f(line);
    }
};

namespace {

// The value of `key` in the query of a request target, as it stands (no decoding).
std::string query_value(std::string_view target, std::string_view key) {
    // For "/ws/connect?a=1&subdomain=demo" and the key "subdomain", the first pair "a=1" is
    // skipped and "demo" is returned. A missing key and an empty value both give "".
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        // The size test comes first so that pair[key.size()] exists; the '=' test keeps
        // "subdomains=x" from matching "subdomain".
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// The leading dot is part of the suffix, so "demotunnel.localhost" does not pass as a subdomain.
constexpr std::string_view kRelayDomain = ".tunnel.localhost";

std::string relay_public_url(const std::string& subdomain, std::uint16_t public_port) {
    return "http://" + subdomain + std::string(kRelayDomain) + ":" + std::to_string(public_port);
}

// Relay mode, on the server's thread.
void relay_text(TestTunnelServer::State& st, ServerConnection& conn, const std::string& text);
// Declared ahead because ConnImpl::read_loop calls both, while their definitions come after it.
void relay_ended(TestTunnelServer::State& st, ServerConnection& conn, const std::string& subdomain);

// A connection over a plain or a TLS stream, chosen by Ws. queue_ and writing_ have no lock and
// belong to the server's thread: the send calls reach them through a post, and queue_text and
// queue_close touch them directly, so those two may run only there.
template <class Ws>
class ConnImpl : public ServerConnection, public std::enable_shared_from_this<ConnImpl<Ws>> {
public:
    ConnImpl(std::shared_ptr<TestTunnelServer::State> st, std::shared_ptr<Ws> ws) : st_(std::move(st)), ws_(std::move(ws)) {}

    void send_text(const std::string& text) override { write(Out{Out::text, text}); }
    void send_binary(const std::string& data) override { write(Out{Out::binary, data}); }
    void send_protocol_ping() override { write(Out{Out::ping, {}}); }
    void close() override { write(Out{Out::close, {}}); }
    void queue_text(std::string text) override {
        queue_.push_back(Out{Out::text, std::move(text)});
        pump();
    }
    // Takes its turn in the queue, so a text queued before it, such as the "subdomain missing"
    // error, is sent first.
    void queue_close() {
        queue_.push_back(Out{Out::close, {}});
        pump();
    }
    void drop() override {
        run_on_io([this] {
            boost::system::error_code ec;
            auto& sock = beast::get_lowest_layer(*ws_).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
    }
    void reset() override {
        run_on_io([this] {
            boost::system::error_code ec;
            auto& sock = beast::get_lowest_layer(*ws_).socket();
            // Linger with a zero timeout makes close() discard unsent data and send a TCP reset
            // instead of the usual FIN.
            sock.set_option(asio::socket_base::linger(true, 0), ec);
            sock.close(ec);
        });
    }

    asio::awaitable<void> read_loop() {
        // Keeps the connection alive for as long as it is being read; in relay mode no table owns
        // it.
        auto self = this->shared_from_this();
        // A close frame counts however the closing handshake ends.
        ws_->control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::close) on_close_frame();
        });
        for (;;) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await ws_->async_read(buf, tuple_awaitable);
            if (ec) {
                // error::closed means that the closing handshake completed; another error, such as
                // a plain TCP end, reports false.
                on_end(ec == websocket::error::closed);
                if (relayed_) relay_ended(*st_, *this, subdomain_);
                co_return;
            }
            // Binary messages are read and dropped, so next_text never sees them.
            if (!ws_->got_text()) continue;
            std::string text = beast::buffers_to_string(buf.data());
            // Relayed texts stop here: they are neither stored for next_text nor subject to
            // auto_pong.
            if (relayed_) {
                relay_text(*st_, *this, text);
                continue;
            }
            bool pong = false;
            {
                std::lock_guard lk(st_->mu);
                pong = st_->auto_pong;
            }
            if (pong) {
                if (auto m = read_message(text); m && std::holds_alternative<tunnel_message::Ping>(*m)) {
                    // Already on the server's thread, so the pong is queued directly; write()
                    // would block this thread on work that only it can do. The ping is still
                    // recorded below, so a test can see it.
                    queue_.push_back(Out{Out::text, write_message(tunnel_message::Pong{std::get<tunnel_message::Ping>(*m).timestamp})});
                    pump();
                }
            }
            on_text(std::move(text));
        }
    }

private:
    // `done` is set by write() for a caller that waits, and stays null for frames queued on the
    // server's thread.
    struct Out {
        enum Kind { text, binary, ping, close } kind;
        std::string data;
        std::shared_ptr<std::promise<void>> done;
    };

    // Runs f on the server's thread and blocks until it has finished, which is why the lambda may
    // capture locals by reference. Calling it on that thread would wait forever for itself.
    template <class F>
    void run_on_io(F f) {
        std::promise<void> p;
        asio::post(st_->io, [&] {
            f();
            p.set_value();
        });
        p.get_future().wait();
    }

    // Blocks the calling test until the frame has been handled, for 5 s at most. Running out of
    // time is not reported and does not cancel the frame.
    void write(Out out) {
        out.done = std::make_shared<std::promise<void>>();
        auto fut = out.done->get_future();
        asio::post(st_->io, [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->queue_.push_back(std::move(out));
            self->pump();
        });
        fut.wait_for(5s);
    }

    void pump() {
        // Beast allows one async_write at a time on a stream, so a single coroutine sends
        // everything and writing_ keeps a second from starting. Frames leave in queue order.
        if (writing_ || queue_.empty()) return;
        writing_ = true;
        asio::co_spawn(
            st_->io,
            [self = this->shared_from_this()]() -> asio::awaitable<void> {
                while (!self->queue_.empty()) {
                    Out o = std::move(self->queue_.front());
                    self->queue_.pop_front();
                    constexpr auto tok = tuple_awaitable;  // a failed write shows in the reader
                    switch (o.kind) {
                        case Out::text:
                            self->ws_->text(true);
                            (void)co_await self->ws_->async_write(asio::buffer(o.data), tok);
                            break;
                        case Out::binary:
                            self->ws_->binary(true);
                            (void)co_await self->ws_->async_write(asio::buffer(o.data), tok);
                            break;
                        case Out::ping: (void)co_await self->ws_->async_ping({}, tok); break;
                        case Out::close: (void)co_await self->ws_->async_close(websocket::close_code::normal, tok); break;
                    }
                    // Set whether or not the write succeeded, so a send call returns promptly on a
                    // broken connection too.
                    if (o.done) o.done->set_value();
                }
                // Nothing suspends between the last empty() test and this line, so a frame is
                // either seen by the loop or finds writing_ false and starts a new pump.
                self->writing_ = false;
            },
            asio::detached);
    }

    std::shared_ptr<TestTunnelServer::State> st_;
    std::shared_ptr<Ws> ws_;
    std::deque<Out> queue_;
    bool writing_ = false;

public:
    // Both are set before read_loop starts and do not change afterwards.
    bool relayed_ = false;
    std::string subdomain_;
};

template <class Ws>
asio::awaitable<void> serve_upgrade(std::shared_ptr<TestTunnelServer::State> st, std::shared_ptr<Ws> ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    // The request is read by hand rather than by the WebSocket stream, so its target and headers
    // can be checked and kept before async_accept completes the upgrade with it.
    std::tie(ec, std::ignore) = co_await http::async_read(ws->next_layer(), buf, req, tuple_awaitable);
    if (ec) co_return;
    // A prefix test, since the target normally carries a query after the path.
    if (!std::string_view(req.target()).starts_with("/ws/connect")) {
        http::response<http::string_body> res{http::status::not_found, 11};
        res.body() = "not found";
        res.prepare_payload();
        (void)co_await http::async_write(ws->next_layer(), res, tuple_awaitable);
        co_return;
    }
    auto conn = std::make_shared<ConnImpl<Ws>>(st, ws);
    conn->target = std::string(req.target());
    // Assignment by lower-case name: if a header is repeated, its last value is kept.
    for (const auto& f : req) conn->headers[to_lower_ascii(f.name_string())] = std::string(f.value());
    std::tie(ec) = co_await ws->async_accept(req, tuple_awaitable);
    if (ec) co_return;
    bool relay;
    std::uint16_t public_port;
    {
        std::lock_guard lk(st->mu);
        relay = st->relay;
        public_port = st->public_port;
    }
    if (relay) {
        conn->relayed_ = true;
        conn->subdomain_ = query_value(conn->target, "subdomain");
        // The connection is still read after the error, which lets the closing handshake finish.
        if (conn->subdomain_.empty()) {
            conn->queue_text(write_message(tunnel_message::Error{"subdomain missing", std::string("bad_request")}));
            conn->queue_close();
        } else {
            st->tunnels[conn->subdomain_] = conn;  // a newer tunnel of the same subdomain takes over
            const std::string url = relay_public_url(conn->subdomain_, public_port);
            conn->queue_text(write_message(tunnel_message::Connected{conn->subdomain_, url}));
            st->log_relay("tunnel connected: " + conn->subdomain_ + " -> " + url);
        }
        co_await conn->read_loop();
        co_return;
    }
    {
        std::lock_guard lk(st->mu);
        st->pending.push_back(conn);
        // `keep` holds the connection until the server is destroyed, even after a test has let go
        // of the pointer it got from wait_connection.
        st->keep.push_back(conn);
        st->cv.notify_all();
    }
    co_await conn->read_loop();
}

asio::awaitable<void> accept_loop(std::shared_ptr<TestTunnelServer::State> st) {
    for (;;) {
        auto [ec, sock] = co_await st->acceptor->async_accept(tuple_awaitable);
        if (ec) co_return;
        bool stall;
        {
            std::lock_guard lk(st->mu);
            ++st->accepted;
            stall = st->stall;
        }
        if (stall) {
            std::lock_guard lk(st->mu);
            // Without this reference the socket would close at the end of the iteration, and the
            // client would see an end instead of silence.
            st->keep.push_back(std::make_shared<tcp::socket>(std::move(sock)));
            continue;
        }
        if (st->tls) {
            using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
            auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(sock)), *st->tls);
            asio::co_spawn(
                st->io,
                [st, ws]() -> asio::awaitable<void> {
                    // The handshake runs in the connection's own coroutine, so a slow client does
                    // not hold up accept_loop.
                    auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                           tuple_awaitable);
                    if (hec) co_return;
                    co_await serve_upgrade(st, ws);
                },
                asio::detached);
        } else {
            using Ws = websocket::stream<beast::tcp_stream>;
            auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(sock)));
            asio::co_spawn(st->io, serve_upgrade(st, ws), asio::detached);
        }
    }
}

void relay_text(TestTunnelServer::State& st, ServerConnection& conn, const std::string& text) {
    auto m = read_message(text);
    if (!m) return;
    if (auto* ping = std::get_if<tunnel_message::Ping>(&*m)) {
        conn.queue_text(write_message(tunnel_message::Pong{ping->timestamp}));
        return;
    }
    if (auto* r = std::get_if<tunnel_message::Response>(&*m)) {
        auto it = st.waiting.find(r->request_id);
        // An answer counts only from the tunnel that was sent the request. One that comes after
        // the timeout finds no entry, because relay_request has erased it.
        if (it == st.waiting.end() || it->second->conn != &conn) return;
        it->second->response = std::move(*r);
        // Cancelling is the wake-up: relay_request ignores the timer's error code and looks at the
        // response instead.
        it->second->timer.cancel();
    }
}

void relay_ended(TestTunnelServer::State& st, ServerConnection& conn, const std::string& subdomain) {
    if (auto it = st.tunnels.find(subdomain); it != st.tunnels.end()) {
        auto current = it->second.lock();
        // If a newer tunnel has taken over the subdomain, the entry points to that one and must
        // stay.
        if (!current || current.get() == &conn) st.tunnels.erase(it);
    }
    for (auto& [id, w] : st.waiting)
        if (w->conn == &conn) {
            // Cleared before the wake-up, so that relay_request answers 502 rather than 504.
            w->conn = nullptr;
            w->timer.cancel();
        }
    if (!subdomain.empty()) st.log_relay("tunnel ended: " + subdomain);
}

using PublicResponse = http::response<http::string_body>;

PublicResponse plain_answer(http::status status, std::string body) {
    PublicResponse r{status, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// The subdomain that a public request's Host names, or "" when it names none.
std::string relay_subdomain(std::string_view host_header) {
    std::string host = to_lower_ascii(host_header);
    // Cuts the port: "Demo.tunnel.localhost:8080" gives "demo" in the end. A host with ']' is an
    // IPv6 literal, whose colons are not all port separators, and is left whole.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    if (!host.ends_with(kRelayDomain) || host.size() == kRelayDomain.size()) return {};
    return host.substr(0, host.size() - kRelayDomain.size());
}

// `req` and `peer` are references held across a suspension, so the caller must keep both alive
// until the answer is back, as serve_public does by awaiting in place.
asio::awaitable<PublicResponse> relay_request(std::shared_ptr<TestTunnelServer::State> st,
                                              const http::request<http::string_body>& req, const std::string& peer) {
    const std::string sub = relay_subdomain(req[http::field::host]);
    std::shared_ptr<ServerConnection> conn;
    if (auto it = st->tunnels.find(sub); !sub.empty() && it != st->tunnels.end()) conn = it->second.lock();
    if (!conn) co_return plain_answer(http::status::not_found, "Tunnel not found");

    tunnel_message::Request m;
    m.request_id = "req-" + std::to_string(st->next_request++);
    m.method = std::string(req.method_string());
    m.path = std::string(req.target());
    std::string forwarded_for;
    for (const auto& f : req) {
        std::string name(f.name_string());
        if (to_lower_ascii(name) == "x-forwarded-for") {
            forwarded_for = std::string(f.value());
            continue;
        }
        m.headers[name] = std::string(f.value());
    }
    m.headers["X-Forwarded-For"] = forwarded_for.empty() ? peer : forwarded_for + ", " + peer;
    // Base64 lets arbitrary bytes travel in a text frame. An empty body is left unset.
    if (!req.body().empty()) m.body = base64_encode(req.body());

    auto w = std::make_shared<TestTunnelServer::State::Waiter>(st->io);
    w->conn = conn.get();
    const std::string id = m.request_id;
    st->waiting[id] = w;
    conn->queue_text(write_message(m));
    // Lets go of the shared_ptr; this is not ServerConnection::reset. The wait therefore does not
    // prolong the tunnel's life.
    conn.reset();
    // Nothing suspends between queueing the frame and waiting, so the answer cannot be handled
    // before the wait has begun; a cancel with no wait pending would wake nobody.
    w->timer.expires_after(st->answer_timeout);
    (void)co_await w->timer.async_wait(tuple_awaitable);
    st->waiting.erase(id);

    if (!w->response)
        co_return w->conn ? plain_answer(http::status::gateway_timeout, "Tunnel answer timed out")
                          : plain_answer(http::status::bad_gateway, "Tunnel closed");
    const auto& r = *w->response;
    // Checked before out.result(), which throws for a value above 999.
    if (r.status < 100 || r.status > 999) co_return plain_answer(http::status::bad_gateway, "Invalid status from tunnel");
    std::string body;
    if (r.body) {
        auto decoded = base64_decode_to_string(*r.body);
        if (!decoded) co_return plain_answer(http::status::bad_gateway, "Invalid body from tunnel");
        body = std::move(*decoded);
    }
    PublicResponse out;
    out.result(r.status);
    for (const auto& [name, value] : r.headers) {
        const std::string lower = to_lower_ascii(name);
        // These describe the connection and framing on the tunnel client's side. The relay sets
        // its own length below, and serve_public sets keep-alive.
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
            lower == "keep-alive")
            continue;
        // insert rather than set, so that repeated fields such as Set-Cookie remain separate.
        out.insert(name, value);
    }
    const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
    if (req.method() == http::verb::head || bodiless) {
        // A HEAD answer with a decoded body of 5 bytes says Content-Length: 5 and carries none.
        // Statuses 1xx, 204 and 304 get no length here either.
        if (!bodiless) out.content_length(body.size());
    } else {
        out.body() = std::move(body);
        out.prepare_payload();
    }
    co_return out;
}

asio::awaitable<void> serve_public(std::shared_ptr<TestTunnelServer::State> st, tcp::socket sock) {
    boost::system::error_code ec;
    const auto remote = sock.remote_endpoint(ec);
    const std::string peer = ec ? std::string("127.0.0.1") : remote.address().to_string();
    beast::tcp_stream stream(std::move(sock));
    // Lives outside the loop because a read may already take in the start of the next request on
    // the connection.
    beast::flat_buffer buf;
    for (;;) {
        // A parser handles one message, so each request needs a new one. The limit of 64 MiB
        // replaces Beast's much smaller default; a larger body fails the read and ends the
        // connection without an answer.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        std::tie(ec, std::ignore) = co_await http::async_read(stream, buf, parser, tuple_awaitable);
        if (ec) co_return;
        auto req = parser.release();
        PublicResponse res;
        // An exception becomes a 502 for this request instead of ending the connection's
        // coroutine.
        try {
            res = co_await relay_request(st, req, peer);
        } catch (const std::exception& e) {
            res = plain_answer(http::status::bad_gateway, std::string("Relay failed: ") + e.what());
        }
        st->log_relay("request " + relay_subdomain(req[http::field::host]) + " " + std::string(req.method_string()) +
                      " " + std::string(req.target()) + " -> " + std::to_string(res.result_int()));
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            // Only the header is written, which also holds back the text of a plain_answer while
            // its Content-Length stays.
            http::response_serializer<http::string_body> sr(res);
            std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, tuple_awaitable);
        } else {
            std::tie(ec, std::ignore) = co_await http::async_write(stream, res, tuple_awaitable);
        }
        if (ec || !req.keep_alive()) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

asio::awaitable<void> public_accept_loop(std::shared_ptr<TestTunnelServer::State> st) {
    for (;;) {
        auto [ec, sock] = co_await st->public_acceptor->async_accept(tuple_awaitable);
        if (ec) co_return;
        // A coroutine per connection, so a request waiting on its tunnel does not block the
        // others.
        asio::co_spawn(st->io, serve_public(st, std::move(sock)), asio::detached);
    }
}

}  // namespace

TestTunnelServer::TestTunnelServer(std::shared_ptr<asio::ssl::context> tls, std::uint16_t port)
    : io_(std::make_unique<asio::io_context>()), st_(std::make_shared<State>(*io_)) {
    st_->tls = std::move(tls);
    st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port_ = st_->acceptor->local_endpoint().port();
    // Spawned before the thread starts: the pending accept gives run() work, without which it
    // would return at once. The port is bound by then, so clients can connect as soon as the
    // constructor returns.
    asio::co_spawn(st_->io, accept_loop(st_), asio::detached);
    st_->thread = std::thread([io = io_.get()] { io->run(); });
}

TestTunnelServer::~TestTunnelServer() {
    // The order matters: stop and join first, so that nothing else uses the state, then drop the
    // sockets, timers and acceptors while their io_context still exists.
    io_->stop();
    st_->thread.join();
    {
        std::lock_guard lk(st_->mu);
        st_->pending.clear();
        st_->keep.clear();
    }
    st_->waiting.clear();
    st_->tunnels.clear();
    st_->acceptor.reset();
    st_->public_acceptor.reset();
    io_.reset();  // drops the suspended coroutines and what they hold
}

std::uint16_t TestTunnelServer::start_relay(std::uint16_t public_port, std::chrono::milliseconds answer_timeout) {
    // The acceptor is made here, before the server's thread can see it.
    st_->public_acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), public_port));
    const std::uint16_t bound = st_->public_acceptor->local_endpoint().port();
    {
        std::lock_guard lk(st_->mu);
        // serve_upgrade reads the flag once per connection, after the upgrade, so connections that
        // are already scripted stay scripted.
        st_->relay = true;
        st_->public_port = bound;
        st_->answer_timeout = answer_timeout;
    }
    asio::co_spawn(st_->io, public_accept_loop(st_), asio::detached);
    return bound;
}

std::uint16_t TestTunnelServer::public_port() const {
    std::lock_guard lk(st_->mu);
    return st_->public_port;
}

std::string TestTunnelServer::public_url(const std::string& subdomain) const {
    return relay_public_url(subdomain, public_port());
}

std::vector<std::string> TestTunnelServer::relayed_subdomains() const {
    std::promise<std::vector<std::string>> p;
    // `tunnels` has no lock, so the list is built on the server's thread while the caller blocks.
    // Calling this from the relay log callback, which runs on that thread, would deadlock.
    asio::post(st_->io, [&] {
        std::vector<std::string> out;
        for (const auto& [sub, conn] : st_->tunnels)
            if (!conn.expired()) out.push_back(sub);
        p.set_value(std::move(out));
    });
    return p.get_future().get();
}

void TestTunnelServer::set_relay_log(std::function<void(const std::string&)> log) {
    std::lock_guard lk(st_->mu);
    // An empty function turns the log off.
    st_->relay_log = std::move(log);
}

std::string TestTunnelServer::url() const {
    return std::string(st_->tls ? "wss" : "ws") + "://localhost:" + std::to_string(port_);
}

// Read again for each text, so it also affects open connections from their next message on.
void TestTunnelServer::set_auto_pong(bool on) {
    std::lock_guard lk(st_->mu);
    st_->auto_pong = on;
}
// Applies to sockets accepted from now on; switching it off does not revive those already stalled.
void TestTunnelServer::set_stall(bool on) {
    std::lock_guard lk(st_->mu);
    st_->stall = on;
}
int TestTunnelServer::accepted() const {
    std::lock_guard lk(st_->mu);
    // Counted at TCP accept, so it includes stalled sockets and those whose handshake or upgrade
    // failed.
    return st_->accepted;
}

// Hands out each upgraded scripted connection once, in the order the upgrades finished, or null on
// timeout.
std::shared_ptr<ServerConnection> TestTunnelServer::wait_connection(std::chrono::milliseconds timeout) {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_for(lk, timeout, [&] { return !st_->pending.empty(); })) return nullptr;
    auto c = st_->pending.front();
    st_->pending.pop_front();
    return c;
}

}  // namespace pw::testing
