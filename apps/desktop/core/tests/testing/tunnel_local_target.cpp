/*
 * Serves canned HTTP answers on loopback from one background thread and records what was asked. An
 * accept coroutine starts one serving coroutine per connection, which parses a request, stores it,
 * writes the answer chosen by path and then either loops for the next request or parks the socket
 * unanswered. Coroutines and the owning object share the state through a shared pointer, and its
 * mutex guards the request list and the parked sockets that the test thread also touches. The
 * state refers to the io_context without owning it, so teardown has to release the sockets before
 * the context.
 */
#include "testing/tunnel_local_target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/awaitable.hpp"
#include "support/text.hpp"

namespace pw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// `port` and `acceptor` are set before the thread starts and need no lock; `requests` and `held`
// are used under `mu`.
struct LocalTarget::State {
    asio::io_context& io;
    explicit State(asio::io_context& i) : io(i) {}
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Request> requests;
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::uint16_t port = 0;
};

// Only the stored names are lowered, so the argument must already be lower case. With repeated
// headers the last value wins.
std::optional<std::string> LocalTarget::Request::header(const std::string& lower_name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : headers)
        if (to_lower_ascii(k) == lower_name) out = v;
    return out;
}

namespace {

// `headers` are complete lines without line ends, written as given, so duplicates and odd bytes
// get through. The length is taken from the body: "login page" gives 10.
std::string simple(int status, const std::string& reason, const std::vector<std::string>& headers,
                   const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// The answer for a path; nothing means hold the connection without answering (more).
std::pair<std::string, bool> route(const LocalTarget::Request& r, std::uint16_t port) {
    // The query is cut off before matching: "/login?x=1" becomes "/login". Without a '?', find()
    // returns npos and the whole target is kept.
    std::string path = r.target.substr(0, r.target.find('?'));
    // A prefix match, so "/echo/a" echoes too; the other paths must match exactly.
    if (path.starts_with("/echo")) return {simple(200, "OK", {"Content-Type: text/plain", "X-Method: " + r.method}, r.body), false};
    if (path == "/empty") return {"HTTP/1.1 204 No Content\r\n\r\n", false};
    if (path == "/") return {simple(302, "Found", {"Location: /login"}, ""), false};
    if (path == "/login") return {simple(200, "OK", {"Content-Type: text/plain"}, "login page"), false};
    if (path == "/cookies") return {simple(200, "OK", {"Set-Cookie: a=1", "Set-Cookie: b=2"}, "c"), false};
    // The body is six plain letters in two chunks, merely labelled gzip, so a client that tries to
    // decode it cannot get "abcdef".
    if (path == "/gzip")
        return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false};
    if (path == "/badheader") return {simple(200, "OK", {"X-File: caf\xe9.txt", "X-Ok: fine"}, "b"), false};
    // Promises 10 bytes, sends 3 and holds the connection, so the client waits for 7 more.
    if (path == "/stall-body") return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Head: yes\r\n\r\nabc", true};
    if (path == "/silent") return {"", true};
    if (path == "/offsite") return {simple(302, "Found", {"Location: http://example.invalid/x"}, ""), false};
    // The port is known only at run time, hence the parameter.
    if (path == "/absolute")
        return {simple(302, "Found", {"Location: http://127.0.0.1:" + std::to_string(port) + "/login"}, ""), false};
    if (path == "/see-other") return {simple(303, "See Other", {"Location: /echo"}, ""), false};
    if (path == "/temporary") return {simple(307, "Temporary Redirect", {"Location: /echo"}, ""), false};
    if (path == "/loop") return {simple(302, "Found", {"Location: /loop"}, ""), false};
    if (path == "/big") return {simple(200, "OK", {}, std::string(4096, 'x')), false};
    // Interim and final answer leave in one write, without checking that the client asked for a
    // 100.
    if (path == "/continue") return {"HTTP/1.1 100 Continue\r\n\r\n" + simple(200, "OK", {}, "ok"), false};
    if (path == "/mixed") return {simple(200, "OK", {"X-Custom: A"}, "m"), false};
    return {simple(404, "Not Found", {}, "no route"), false};
}

asio::awaitable<void> serve_local(std::shared_ptr<LocalTarget::State> st, std::shared_ptr<tcp::socket> sock) {
    // Lives across requests because a read may take bytes of the next request along; the parser is
    // made anew, as it handles one message.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 MiB; Beast's default for requests is 1 MiB, and larger bodies would fail the read.
        parser.body_limit(64 << 20);
        boost::system::error_code ec;
        std::tie(ec, std::ignore) = co_await http::async_read(*sock, buf, parser, tuple_awaitable);
        if (ec) co_return;
        auto& req = parser.get();
        LocalTarget::Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        auto [answer, hold] = route(r, st->port);
        {
            // Recorded before the answer is written, so a client that has its answer can rely on
            // requests() containing the request.
            std::lock_guard lk(st->mu);
            st->requests.push_back(r);
            st->cv.notify_all();
        }
        if (!answer.empty())
            std::tie(ec, std::ignore) = co_await asio::async_write(*sock, asio::buffer(answer), tuple_awaitable);
        // Parking the shared pointer keeps the connection open after the coroutine ends; otherwise
        // its last owner would go and the client would see a close instead of silence.
        if (hold) {
            std::lock_guard lk(st->mu);
            st->held.push_back(sock);
            co_return;
        }
        if (ec) co_return;
    }
}

}  // namespace

LocalTarget::LocalTarget() : io_(std::make_unique<asio::io_context>()), st_(std::make_shared<State>(*io_)) {
    // Port 0 lets the system choose a free port, which is read back on the next line.
    st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = st_->port = st_->acceptor->local_endpoint().port();
    asio::co_spawn(
        st_->io,
        [st = st_]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, accepted] = co_await st->acceptor->async_accept(tuple_awaitable);
                if (ec) co_return;
                auto sock = std::make_shared<tcp::socket>(std::move(accepted));
                asio::co_spawn(st->io, serve_local(st, sock), asio::detached);
            }
        },
        asio::detached);
    // Started after the accept coroutine was queued: run() returns at once when it has no work.
    st_->thread = std::thread([io = io_.get()] { io->run(); });
}

// The thread is stopped and joined first, so nothing runs during teardown. Parked sockets and the
// acceptor are released while their context still exists; destroying the context then frees the
// coroutines left suspended, with their sockets.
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

// Counts from construction, not from the call, so earlier requests are part of `n`.
bool LocalTarget::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->requests.size() >= n; });
}

// The port is read before close(), since a closed acceptor has no local endpoint.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto p = a.local_endpoint().port();
    a.close();
    return p;
}

}  // namespace pw::testing
