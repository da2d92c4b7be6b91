/*
 * Runs two loopback servers for tunnel tests: a WebSocket endpoint, plain or over TLS, that plays
 * the tunnel service, and an HTTP/1.1 server whose canned answer depends on the path. Each has an
 * io_context run by one thread, so socket work and write queues need no lock, while data shared
 * with the test thread sits behind a mutex and a condition variable. Test calls that touch a
 * socket are posted to that thread. Teardown stops the context, joins the thread and releases the
 * sockets before the context goes. An event recorder for the client side completes the set.
 */
#include "testing/tunnel_fixtures.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <ctime>
#include <future>
#include <stdexcept>

#include "tunnel/tunnel_protocol.hpp"
#include "support/text.hpp"

namespace pw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------

void ServerConnection::send_connected(const std::string& public_url, const std::string& subdomain) {
    // The message takes the subdomain first, the reverse of this function's parameters.
    send_text(write_message(tunnel_message::Connected{subdomain, public_url}));
}
void ServerConnection::send_request(const std::string& id, const std::string& method, const std::string& path,
                                    const HeaderMap& headers, const std::optional<std::string>& body) {
    send_text(write_message(tunnel_message::Request{id, method, path, headers, body}));
}
void ServerConnection::send_ping(std::int64_t ts) { send_text(write_message(tunnel_message::Ping{ts})); }
void ServerConnection::send_error(const std::string& message) {
    send_text(write_message(tunnel_message::Error{message, std::nullopt}));
}

// Takes the oldest text off the queue, or returns nothing on timeout. Only the queue is tested, so
// texts that arrived before the connection ended can still be read afterwards.
std::optional<std::string> ServerConnection::next_text(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !texts_.empty(); })) return std::nullopt;
    auto t = std::move(texts_.front());
    texts_.pop_front();
    return t;
}

// A timeout gives nullopt, but a text that is not valid JSON makes parse throw.
std::optional<ordered_json> ServerConnection::next_json(std::chrono::milliseconds timeout) {
    auto t = next_text(timeout);
    if (!t) return std::nullopt;
    return ordered_json::parse(*t);
}

bool ServerConnection::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
}
// Meaningful once wait_ended has returned true; until then it reads false.
bool ServerConnection::got_close_frame() {
    std::lock_guard lk(mu_);
    return close_frame_;
}
// A running total: next_text does not lower it, and binary messages are not counted because
// read_loop skips them.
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
// Both flags change under one lock, so a test woken by wait_ended also sees the final close-frame
// answer.
void ServerConnection::on_end(bool close_frame) {
    std::lock_guard lk(mu_);
    ended_ = true;
    close_frame_ = close_frame;
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------

struct TestTunnelServer::State {
    // Only a reference: the server owns the context and has to keep it alive for as long as
    // sockets built on it exist.
    asio::io_context& io;
    explicit State(asio::io_context& i) : io(i) {}
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable cv;
    // Upgraded connections the test has not yet taken with wait_connection.
    std::deque<std::shared_ptr<ServerConnection>> pending;
    // Held as void so that raw sockets and both connection types fit in one list.
    std::vector<std::shared_ptr<void>> keep;  // stalled sockets and live connections
    bool auto_pong = false;
    bool stall = false;
    int accepted = 0;
};

namespace {

// One implementation for both transports: `Ws` is a WebSocket stream directly over TCP or over
// TLS. get_lowest_layer reaches the same kind of TCP stream in either case.
template <class Ws>
class ConnImpl : public ServerConnection, public std::enable_shared_from_this<ConnImpl<Ws>> {
public:
    ConnImpl(std::shared_ptr<TestTunnelServer::State> st, std::shared_ptr<Ws> ws) : st_(std::move(st)), ws_(std::move(ws)) {}

    void send_text(const std::string& text) override { write(Out{Out::text, text}); }
    void send_binary(const std::string& data) override { write(Out{Out::binary, data}); }
    void send_protocol_ping() override { write(Out{Out::ping, {}}); }
    void close() override { write(Out{Out::close, {}}); }
    // Ends the TCP connection without a WebSocket close frame, so the peer sees the stream stop
    // instead of a closing handshake.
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
            // Lingering for zero seconds makes close send a TCP reset instead of an orderly end of
            // stream.
            sock.set_option(asio::socket_base::linger(true, 0), ec);
            sock.close(ec);
        });
    }

    asio::awaitable<void> read_loop() {
        auto self = this->shared_from_this();
        for (;;) {
            beast::flat_buffer buf;
            boost::system::error_code ec;
            co_await ws_->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Beast reports `closed` only after a closing handshake; a connection that was cut
                // or reset gives another error and is recorded as ended without a close frame.
                on_end(ec == websocket::error::closed);
                co_return;
            }
            // Binary messages are read and discarded, so they show up neither in next_text nor in
            // the count.
            if (!ws_->got_text()) continue;
            std::string text = beast::buffers_to_string(buf.data());
            bool pong = false;
            {
                std::lock_guard lk(st_->mu);
                pong = st_->auto_pong;
            }
            // A ping with timestamp 1234 is answered by a pong with 1234. The ping is still passed
            // to on_text below, so the test sees it too.
            if (pong) {
                if (auto m = read_message(text); m && std::holds_alternative<tunnel_message::Ping>(*m)) {
                    // Queued directly instead of through write(), which would block this thread
                    // while waiting for work that only this thread can do. `done` stays empty
                    // because nobody waits for the pong.
                    queue_.push_back(Out{Out::text, write_message(tunnel_message::Pong{std::get<tunnel_message::Ping>(*m).timestamp})});
                    pump();
                }
            }
            on_text(std::move(text));
        }
    }

private:
    struct Out {
        enum Kind { text, binary, ping, close } kind;
        std::string data;
        // Set when the frame has been dealt with; null when no caller is waiting.
        std::shared_ptr<std::promise<void>> done;
    };

    // Runs `f` on the io thread and blocks until it has finished, which is why capturing locals by
    // reference works. Call it from another thread while the server is running: on the io thread
    // it would wait for itself.
    template <class F>
    void run_on_io(F f) {
        std::promise<void> p;
        asio::post(st_->io, [&] {
            f();
            p.set_value();
        });
        p.get_future().wait();
    }

    // Queues the frame on the io thread and waits up to 5 s for its turn to finish. The outcome is
    // not reported: a return can mean that the write completed, failed or is still under way.
    void write(Out out) {
        out.done = std::make_shared<std::promise<void>>();
        auto fut = out.done->get_future();
        // The captured shared_ptr keeps the connection alive until the handler has run.
        asio::post(st_->io, [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->queue_.push_back(std::move(out));
            self->pump();
        });
        fut.wait_for(5s);
    }

    // Beast permits one write at a time on a stream, so a single coroutine drains the queue and
    // `writing_` stops a second one from starting. A text queued while a ping is being sent is
    // picked up by the loop already running. No suspension lies between finding the queue empty
    // and clearing the flag, so a frame cannot slip in unseen.
    void pump() {
        if (writing_ || queue_.empty()) return;
        writing_ = true;
        asio::co_spawn(
            st_->io,
            [self = this->shared_from_this()]() -> asio::awaitable<void> {
                while (!self->queue_.empty()) {
                    // Moved into the coroutine's frame so that the buffer given to async_write
                    // stays valid while it is suspended.
                    Out o = std::move(self->queue_.front());
                    self->queue_.pop_front();
                    boost::system::error_code ec;
                    auto tok = asio::redirect_error(asio::use_awaitable, ec);
                    switch (o.kind) {
                        case Out::text:
                            // The message type sticks to the stream, so it is set before each
                            // write in case the previous frame was of the other type.
                            self->ws_->text(true);
                            co_await self->ws_->async_write(asio::buffer(o.data), tok);
                            break;
                        case Out::binary:
                            self->ws_->binary(true);
                            co_await self->ws_->async_write(asio::buffer(o.data), tok);
                            break;
                        case Out::ping: co_await self->ws_->async_ping({}, tok); break;
                        case Out::close: co_await self->ws_->async_close(websocket::close_code::normal, tok); break;
                    }
                    // Reached after an error as well, so that a caller blocked in write() is
                    // released.
                    if (o.done) o.done->set_value();
                }
                self->writing_ = false;
            },
            asio::detached);
    }

    std::shared_ptr<TestTunnelServer::State> st_;
    std::shared_ptr<Ws> ws_;
    // The queue and `writing_` are touched only on the io thread and therefore have no lock.
    std::deque<Out> queue_;
    bool writing_ = false;
};

// Reads the HTTP request itself before accepting the upgrade, so that it can refuse other paths
// and keep the target and headers for the test. next_layer is the TCP or TLS stream underneath.
template <class Ws>
asio::awaitable<void> serve_upgrade(std::shared_ptr<TestTunnelServer::State> st, std::shared_ptr<Ws> ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(ws->next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A prefix test, so a query string is allowed: "/ws/connect?x=1" passes, while "/ws" gets the
    // 404.
    if (!std::string_view(req.target()).starts_with("/ws/connect")) {
        http::response<http::string_body> res{http::status::not_found, 11};
        res.body() = "not found";
        // Derives Content-Length from the body, here 9 for "not found".
        res.prepare_payload();
        co_await http::async_write(ws->next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    auto conn = std::make_shared<ConnImpl<Ws>>(st, ws);
    // The target and headers are filled in before the connection enters `pending`, so the test
    // thread can read them without a lock.
    conn->target = std::string(req.target());
    // Names are stored in lower case; when a header is repeated, the last value stays.
    for (const auto& f : req) conn->headers[to_lower_ascii(f.name_string())] = std::string(f.value());
    // The request has already been read off the stream, so it is passed in instead of letting
    // async_accept read one.
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
        std::lock_guard lk(st->mu);
        st->pending.push_back(conn);
        // This second reference keeps the connection open even when the test lets go of the one it
        // took from `pending`.
        st->keep.push_back(conn);
        st->cv.notify_all();
    }
    co_await conn->read_loop();
}

// Accepts until the acceptor reports an error. Each connection gets its own coroutine, so a slow
// handshake does not hold up the next client.
asio::awaitable<void> accept_loop(std::shared_ptr<TestTunnelServer::State> st) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock = co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        bool stall;
        {
            std::lock_guard lk(st->mu);
            // Counted before the TLS handshake and the upgrade, so stalled and refused clients are
            // included.
            ++st->accepted;
            stall = st->stall;
        }
        if (stall) {
            std::lock_guard lk(st->mu);
            // The client has a TCP connection on which nothing is read or answered. The socket is
            // stored because destroying it would close the connection and end the stall.
            st->keep.push_back(std::make_shared<tcp::socket>(std::move(sock)));
            continue;
        }
        if (st->tls) {
            using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
            auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(sock)), *st->tls);
            asio::co_spawn(
                st->io,
                [st, ws]() -> asio::awaitable<void> {
                    boost::system::error_code hec;
                    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                              asio::redirect_error(asio::use_awaitable, hec));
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

}  // namespace

// `io_` has to be initialised before `st_`, which binds to it. Port 0 lets the system pick a free
// port, which is then read back. The thread starts last: by then the accept loop is queued, so
// run() has work and does not return at once.
TestTunnelServer::TestTunnelServer(std::shared_ptr<asio::ssl::context> tls)
    : io_(std::make_unique<asio::io_context>()), st_(std::make_shared<State>(*io_)) {
    st_->tls = std::move(tls);
    st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = st_->acceptor->local_endpoint().port();
    asio::co_spawn(st_->io, accept_loop(st_), asio::detached);
    st_->thread = std::thread([io = io_.get()] { io->run(); });
}

TestTunnelServer::~TestTunnelServer() {
    // After stop and join no handler runs any more, so the rest can be taken apart from this
    // thread.
    io_->stop();
    st_->thread.join();
    {
        std::lock_guard lk(st_->mu);
        st_->pending.clear();
        // Connections hold State and State holds them in `keep`; clearing the list breaks that
        // cycle.
        st_->keep.clear();
    }
    // The acceptor refers to the context and must go before it.
    st_->acceptor.reset();
    io_.reset();  // drops the suspended coroutines and what they hold
}

std::string TestTunnelServer::url() const {
    // Uses the name localhost, so a leaf meant for a client that checks host names has to be
    // issued for it.
    return std::string(st_->tls ? "wss" : "ws") + "://localhost:" + std::to_string(port_);
}

void TestTunnelServer::set_auto_pong(bool on) {
    std::lock_guard lk(st_->mu);
    st_->auto_pong = on;
}
// Read once per accepted connection: it affects later clients, and turning it off does not revive
// those already stalled.
void TestTunnelServer::set_stall(bool on) {
    std::lock_guard lk(st_->mu);
    st_->stall = on;
}
int TestTunnelServer::accepted() const {
    std::lock_guard lk(st_->mu);
    return st_->accepted;
}

// Hands out connections in the order their upgrades completed, each one once; null on timeout.
std::shared_ptr<ServerConnection> TestTunnelServer::wait_connection(std::chrono::milliseconds timeout) {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_for(lk, timeout, [&] { return !st_->pending.empty(); })) return nullptr;
    auto c = st_->pending.front();
    st_->pending.pop_front();
    return c;
}

// ---------------------------------------------------------------------------------------------

struct LocalTarget::State {
    asio::io_context& io;
    explicit State(asio::io_context& i) : io(i) {}
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Request> requests;
    // Sockets whose answer is left unfinished; the reference here keeps them open.
    std::vector<std::shared_ptr<tcp::socket>> held;
    // A copy for route(), since the serving coroutines see State but not the LocalTarget.
    std::uint16_t port = 0;
};

// Only the stored names are lowered, so the argument must already be in lower case. For a repeated
// header the last value is returned.
std::optional<std::string> LocalTarget::Request::header(const std::string& lower_name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : headers)
        if (to_lower_ascii(k) == lower_name) out = v;
    return out;
}

namespace {

// Content-Length comes from the body, "ok" giving 2, so the client knows where the answer ends and
// can reuse the connection.
std::string simple(int status, const std::string& reason, const std::vector<std::string>& headers,
                   const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// The answer for a path; nothing means hold the connection without answering (more).
std::pair<std::string, bool> route(const LocalTarget::Request& r, std::uint16_t port) {
    // Drops the query: "/login?a=1" becomes "/login". Without a '?' find returns npos and substr
    // keeps the whole target.
    std::string path = r.target.substr(0, r.target.find('?'));
    // Matches by prefix, so "/echo/a" works as well. X-Method lets a test see which method
    // arrived, for instance after a redirect.
    if (path.starts_with("/echo")) return {simple(200, "OK", {"Content-Type: text/plain", "X-Method: " + r.method}, r.body), false};
    if (path == "/empty") return {"HTTP/1.1 204 No Content\r\n\r\n", false};
    if (path == "/") return {simple(302, "Found", {"Location: /login"}, ""), false};
    if (path == "/login") return {simple(200, "OK", {"Content-Type: text/plain"}, "login page"), false};
    if (path == "/cookies") return {simple(200, "OK", {"Set-Cookie: a=1", "Set-Cookie: b=2"}, "c"), false};
    // The two chunks join to "abcdef", which is not gzip data despite the header: it arrives
    // intact only through a client that leaves the encoding alone.
    if (path == "/gzip")
        return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false};
    // The \xe9 is a lone byte above ASCII and not valid UTF-8; X-Ok beside it shows what happens
    // to the remaining headers.
    if (path == "/badheader") return {simple(200, "OK", {"X-File: caf\xe9.txt", "X-Ok: fine"}, "b"), false};
    // Announces 10 bytes, sends 3 and holds, which leaves the client waiting for the other 7.
    if (path == "/stall-body") return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Head: yes\r\n\r\nabc", true};
    if (path == "/silent") return {"", true};
    // Names under .invalid are reserved and never resolve in public DNS.
    if (path == "/offsite") return {simple(302, "Found", {"Location: http://example.invalid/x"}, ""), false};
    if (path == "/absolute")
        return {simple(302, "Found", {"Location: http://127.0.0.1:" + std::to_string(port) + "/login"}, ""), false};
    // By HTTP's rules a 303 is followed with GET, while the 307 below keeps the method and body;
    // both lead to /echo, which reports the method.
    if (path == "/see-other") return {simple(303, "See Other", {"Location: /echo"}, ""), false};
    if (path == "/temporary") return {simple(307, "Temporary Redirect", {"Location: /echo"}, ""), false};
    if (path == "/loop") return {simple(302, "Found", {"Location: /loop"}, ""), false};
    if (path == "/big") return {simple(200, "OK", {}, std::string(4096, 'x')), false};
    // An interim response directly followed by the final one, so the client has to skip the first.
    if (path == "/continue") return {"HTTP/1.1 100 Continue\r\n\r\n" + simple(200, "OK", {}, "ok"), false};
    if (path == "/mixed") return {simple(200, "OK", {"X-Custom: A"}, "m"), false};
    return {simple(404, "Not Found", {}, "no route"), false};
}

asio::awaitable<void> serve_local(std::shared_ptr<LocalTarget::State> st, std::shared_ptr<tcp::socket> sock) {
    // Lives outside the loop because a read may already have taken in the start of the next
    // request on the same connection. The parser handles one message and is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 << 20 is 67,108,864 bytes (64 MiB), well above Beast's default limit for request
        // bodies.
        parser.body_limit(64 << 20);
        boost::system::error_code ec;
        co_await http::async_read(*sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto& req = parser.get();
        LocalTarget::Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        auto [answer, hold] = route(r, st->port);
        {
            // Recorded before the answer is sent, so a client that has its response will find the
            // request in requests().
            std::lock_guard lk(st->mu);
            st->requests.push_back(r);
            st->cv.notify_all();
        }
        if (!answer.empty())
            co_await asio::async_write(*sock, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (hold) {
            std::lock_guard lk(st->mu);
            // The coroutine ends here, so without this reference the socket would close and the
            // client would see an end instead of silence.
            st->held.push_back(sock);
            co_return;
        }
        if (ec) co_return;
    }
}

}  // namespace

// `port` is set before the thread starts, so route() can read it without a lock. The accept loop
// is likewise queued first, which gives run() work to do.
LocalTarget::LocalTarget() : io_(std::make_unique<asio::io_context>()), st_(std::make_shared<State>(*io_)) {
    st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = st_->port = st_->acceptor->local_endpoint().port();
    asio::co_spawn(
        st_->io,
        [st = st_]() -> asio::awaitable<void> {
            for (;;) {
                boost::system::error_code ec;
                // Shared because both the serving coroutine and the `held` list may own the
                // socket.
                auto sock = std::make_shared<tcp::socket>(
                    co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec)));
                if (ec) co_return;
                asio::co_spawn(st->io, serve_local(st, sock), asio::detached);
            }
        },
        asio::detached);
    st_->thread = std::thread([io = io_.get()] { io->run(); });
}

// Stops and joins first, so that nothing uses the sockets while they are released, and destroys
// the context last because they refer to it.
LocalTarget::~LocalTarget() {
    io_->stop();
    st_->thread.join();
    {
        std::lock_guard lk(st_->mu);
        st_->held.clear();
    }
    st_->acceptor.reset();
    io_.reset();
}

std::vector<LocalTarget::Request> LocalTarget::requests() const {
    std::lock_guard lk(st_->mu);
    return st_->requests;
}

// Counts requests since construction, not since the call: with 2 already recorded, waiting for 2
// returns at once.
bool LocalTarget::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->requests.size() >= n; });
}

// Lets the system pick a free port and closes it again, so that connecting to it is refused.
// Nothing reserves the number afterwards, so use it soon.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto p = a.local_endpoint().port();
    a.close();
    return p;
}

// ---------------------------------------------------------------------------------------------

struct EventLog::State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ordered_json> events;
    bool ended = false;
};

// Spawns a coroutine that copies events from the receiver into State. It owns a reference to State
// and does not touch `this`, so it can outlast the log.
EventLog::EventLog(asio::any_io_executor ex, Receiver<TunnelEvent> rx) : st_(std::make_shared<State>()) {
    asio::co_spawn(
        ex,
        [st = st_, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto ev = co_await rx.recv()) {
                std::lock_guard lk(st->mu);
                st->events.push_back(to_json(*ev));
                st->cv.notify_all();
            }
            std::lock_guard lk(st->mu);
            // Set once recv yields nothing more; no event is appended after that.
            st->ended = true;
            st->cv.notify_all();
        },
        asio::detached);
}

std::vector<ordered_json> EventLog::events() const {
    std::lock_guard lk(st_->mu);
    return st_->events;
}
std::size_t EventLog::size() const {
    std::lock_guard lk(st_->mu);
    return st_->events.size();
}
bool EventLog::wait_size(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->events.size() >= n; });
}
// Returns the index of the first match, counting events already stored, or nullopt on timeout.
// Events are only appended, so the index stays valid for a later events() copy. `pred` is called
// under the mutex and must not use this log.
std::optional<std::size_t> EventLog::wait_for(const std::function<bool(const ordered_json&)>& pred,
                                              std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    std::optional<std::size_t> found;
    st_->cv.wait_for(lk, timeout, [&] {
        for (std::size_t i = 0; i < st_->events.size(); ++i)
            if (pred(st_->events[i])) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}
bool EventLog::ended() const {
    std::lock_guard lk(st_->mu);
    return st_->ended;
}

// A null field is written as "null", so a connected event without a URL gives "connected(null)".
// Types not listed here come back as the bare type name.
std::string event_summary(const ordered_json& e) {
    const auto type = e["type"].get<std::string>();
    auto str = [](const ordered_json& v) { return v.is_null() ? std::string("null") : v.get<std::string>(); };
    if (type == "stateChanged") return "stateChanged(" + e["state"].get<std::string>() + "," + str(e["message"]) + ")";
    if (type == "connected") return "connected(" + str(e["public_url"]) + ")";
    if (type == "disconnected") return "disconnected(" + str(e["reason"]) + ")";
    if (type == "error") return "error(" + str(e["message"]) + ")";
    return type;
}

}  // namespace pw::testing
