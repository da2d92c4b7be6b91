/*
 * Runs a loopback HTTPS server for updater tests and, separately, signs test data in minisign's
 * text format. The server's constructor binds the port, spawns the accept loop and starts the one
 * thread that runs the io_context; the loop then starts a coroutine for each connection, which
 * answers a single request and closes. Test threads and the server thread share the reply table
 * and the request log, both guarded by the mutex. The signer makes a key pair and returns key and
 * signature files as strings, with no tie to the server.
 */
#include "testing/updater_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sodium.h>
#include <thread>

#include "support/base64.hpp"
#include "updater/minisign.hpp"

namespace pw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct UpdateServer::State {
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mu;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requests;
    // Last, so it goes first: its pending handlers, and the connections they hold, end with it.
    asio::io_context io;
};

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<void> serve(UpdateServer::State* st, tcp::socket socket) {
    boost::system::error_code ec;
    // Each await stores its outcome in the one ec instead of throwing, and the next await
    // overwrites it, so ec has to be tested before the next step.
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    Stream stream(std::move(socket), *st->tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, step);
    if (ec) co_return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buf, req, step);
    if (ec) co_return;
    std::string target(req.target());
    UpdateServer::Reply r;
    {
        // The lock covers no co_await, and the reply is copied out, so a later set() cannot change
        // an answer that is being sent.
        std::lock_guard lk(st->mu);
        st->requests.push_back(target);
        auto it = st->replies.find(target);
        if (it != st->replies.end()) r = it->second;
        else r = UpdateServer::Reply{404, "not found"};
    }
    // Holds the connection open without a byte of answer, then drops it after 30 seconds.
    if (r.stall) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await t.async_wait(step);
        co_return;
    }
    // The head is built by hand, so a reply may announce a length that differs from the bytes
    // sent.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.announce_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), step);
    // With a body of 10000 bytes, cut_after 5000 and piece 4096, limit is 5000 and the loop sends
    // 4096 and then 904 bytes.
    std::size_t limit = r.cut_after ? std::min(*r.cut_after, r.body.size()) : r.body.size();
    for (std::size_t off = 0; off < limit && !ec; off += r.piece) {
        if (off > 0 && r.pause.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, r.pause);
            co_await t.async_wait(step);
        }
        auto n = std::min(r.piece, limit - off);
        co_await asio::async_write(stream, asio::buffer(r.body.data() + off, n), step);
    }
    if (!ec && !r.trailing.empty()) co_await asio::async_write(stream, asio::buffer(r.trailing), step);
    // A cut reply skips the TLS shutdown, so the client sees the stream break off instead of
    // ending in order.
    if (!ec && !r.cut_after) co_await stream.async_shutdown(step);
    beast::get_lowest_layer(stream).socket().close(ec);
}

asio::awaitable<void> accept_loop(UpdateServer::State* st) {
    for (;;) {
        boost::system::error_code ec;
        auto s = co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(st->io, serve(st, std::move(s)), asio::detached);
    }
}

}  // namespace

UpdateServer::UpdateServer(const TestCa& ca) : st_(std::make_shared<State>()) {
    st_->tls = TestCa::server_context(ca.issue("localhost"));
    // Port 0 lets the system choose. The acceptor already listens here, so clients can connect as
    // soon as the constructor returns.
    st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = st_->acceptor->local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(st_->io, accept_loop(st_.get()), asio::detached);
    st_->thread = std::thread([st = st_.get()] { st->io.run(); });
}

UpdateServer::~UpdateServer() {
    // The order matters: stop makes run() return, join waits for the thread, and only then is the
    // acceptor that the thread used destroyed.
    st_->io.stop();
    st_->thread.join();
    st_->acceptor.reset();
}

std::string UpdateServer::url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
}

void UpdateServer::set(const std::string& path, Reply reply) {
    std::lock_guard lk(st_->mu);
    st_->replies[path] = std::move(reply);
}

std::vector<std::string> UpdateServer::requests() const {
    std::lock_guard lk(st_->mu);
    return st_->requests;
}

// ---------------------------------------------------------------------------------------------

TestSigner TestSigner::generate() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    TestSigner s;
    crypto_sign_keypair(s.public_key.data(), s.secret_key.data());
    randombytes_buf(s.key_id.data(), s.key_id.size());
    return s;
}

std::string TestSigner::public_key_file() const {
    // The key line encodes 2 + 8 + 32 = 42 bytes: algorithm tag, key id, public key.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return "untrusted comment: minisign public key " + minisign_key_id_text(key_id) + "\n" + base64_encode(raw) + "\n";
}

std::string TestSigner::public_key_setting() const { return base64_encode(public_key_file()); }

std::string TestSigner::sign(std::string_view data, bool prehashed, std::string trusted_comment) const {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
        std::array<std::uint8_t, 64> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                           data.size(), nullptr, 0);
        crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                             secret_key.data());
    }
    // The tag tells a verifier whether the signature covers the digest or the data itself, so it
    // must follow the branch above. The line encodes 2 + 8 + 64 = 74 bytes.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());

    // The second signature covers the first one's 64 bytes followed by the comment text, without
    // its "trusted comment: " label, so changing either breaks it.
    std::string signed_comment(reinterpret_cast<const char*>(sig.data()), sig.size());
    signed_comment += trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                         signed_comment.size(), secret_key.data());
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) + "\ntrusted comment: " +
           trusted_comment + "\n" + base64_encode(std::span<const std::uint8_t>(global)) + "\n";
}

}  // namespace pw::testing
