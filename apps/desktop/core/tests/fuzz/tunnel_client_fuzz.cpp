// The tunnel client fed a whole server session over a real WebSocket: the input is the
// server's messages, split at 0xFF bytes (one starting with 0xFE goes as a binary message).
// Pushed requests reach a local target inside this process, whose answer is picked by the
// request path's last byte (plain, chunked, redirects, interim, truncated, garbage, none).
// Every request must be answered with its id and every ping with its time stamp, in order.
// Text that is not UTF-8 fails the connection when the client reads it, which is one message
// ahead of the one it handles: after such a message only the order of replies is checked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <variant>
#include <vector>

#include "fuzz_io.hpp"
#include "support/text.hpp"
#include "tunnel/tunnel_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::string_view kLocalAnswers[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Seen: 1\r\n\r\nok",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "HTTP/1.1 302 Found\r\nLocation: /next?a=b\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 204 No Content\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
    "HTTP/1.1 200 OK\r\nX-Odd: \x80\x81\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 303 See Other\r\nLocation: ../up%20there\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n",
    "garbage\r\n\r\n",
    "",
};

struct World {
    asio::io_context io;
    tcp::acceptor ws_listener{io};
    tcp::acceptor local{io};
    std::shared_ptr<asio::ssl::context> tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
};

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "tunnel_client_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

asio::awaitable<void> serve_local(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    p.body_limit(1 << 24);
    auto [ec, n] = co_await http::async_read(sock, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string_view target = p.get().target();
    const std::size_t pick = target.empty() ? 0 : static_cast<unsigned char>(target.back()) % std::size(kLocalAnswers);
    co_await asio::async_write(sock, asio::buffer(kLocalAnswers[pick]), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_local(World& w) {
    for (;;) {
        auto [ec, sock] = co_await w.local.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(w.io, serve_local(std::move(sock)), asio::detached);
    }
}

World& world() {
    static World* w = [] {
        pw::fuzz::quiet_process();
        auto* made = new World;
        const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
        for (tcp::acceptor* a : {&made->ws_listener, &made->local}) {
            a->open(tcp::v4());
            a->bind(any);
            a->listen();
        }
        asio::co_spawn(made->io, accept_local(*made), asio::detached);
        return made;
    }();
    return *w;
}

struct Frame {
    bool binary = false;
    std::string data;
};

// What the client must send back for a message: a response id, a pong stamp, or nothing.
using Reply = std::variant<std::monostate, std::string, std::int64_t>;

Reply expected_reply(const Frame& f) {
    if (f.binary) return {};
    auto m = pw::read_message(f.data);
    if (!m) return {};
    if (auto* r = std::get_if<pw::tunnel_message::Request>(&*m)) return r->request_id;
    if (auto* p = std::get_if<pw::tunnel_message::Ping>(&*m)) return p->timestamp;
    return {};
}

void quick_ack(tcp::socket& s) {
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// The server's side: sends the frames, reads the replies, then closes.
asio::awaitable<void> serve_session(World& w, std::vector<Frame> frames, bool& done) {
    auto [aec, sock] = co_await w.ws_listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) finding("accept failed:", aec.message());
    // Our side never holds back small writes nor delays its acknowledgements: the client's
    // small frames would otherwise wait out the delayed-ACK timer.
    sock.set_option(tcp::no_delay(true));
    quick_ack(sock);
    websocket::stream<tcp::socket> ws(std::move(sock));
    auto [hec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (hec) finding("WebSocket handshake failed:", hec.message());

    std::vector<Reply> expected;
    bool complete = true;  // every frame readable: every reply is due
    for (const auto& f : frames) {
        if (!f.binary && !pw::is_valid_utf8(f.data)) {
            complete = false;
            break;
        }
        if (auto r = expected_reply(f); !std::holds_alternative<std::monostate>(r)) expected.push_back(r);
    }
    bool write_failed = false;
    for (const auto& f : frames) {
        ws.binary(f.binary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            write_failed = true;
            break;
        }
    }
    std::size_t got = 0;
    while (got < expected.size()) {
        beast::flat_buffer buf;
        quick_ack(ws.next_layer());
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto m = pw::read_message(beast::buffers_to_string(buf.data()));
        if (!m) finding("the client sent a frame it cannot read back");
        if (std::holds_alternative<pw::tunnel_message::Pong>(*m) || std::holds_alternative<pw::tunnel_message::Response>(*m)) {
            Reply r;
            if (auto* resp = std::get_if<pw::tunnel_message::Response>(&*m)) {
                if (resp->status < 100) finding("a response without a status");
                r = resp->request_id;
            } else {
                r = std::get<pw::tunnel_message::Pong>(*m).timestamp;
            }
            if (r != expected[got]) finding("a reply out of order or for the wrong message");
            ++got;
        } else if (!std::holds_alternative<pw::tunnel_message::Ping>(*m)) {
            finding("the client sent an unexpected kind of message");
        }
    }
    if (got != expected.size() && complete && !write_failed) finding("a message went unanswered");
    (void)co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    done = true;
}

// (A named coroutine, not a lambda: GCC 12 gives two lambda coroutines of one function one name.)
asio::awaitable<void> run_client(std::shared_ptr<pw::TunnelClient> client, pw::Receiver<pw::TunnelEvent>& events,
                                 bool& done) {
    co_await client->connect();
    // The connection task's last word: the state back to disconnected, "Connection closed".
    while (auto ev = co_await events.recv()) {
        auto* st = std::get_if<pw::tunnel_event::StateChanged>(&*ev);
        if (st && st->state == pw::TunnelState::disconnected && st->message == "Connection closed") break;
    }
    done = true;
}

std::vector<Frame> split_frames(std::string_view in) {
    std::vector<Frame> frames;
    for (;;) {
        const auto cut = in.find('\xFF');
        std::string_view part = in.substr(0, cut);
        Frame f;
        if (part.starts_with('\xFE')) {
            f.binary = true;
            part.remove_prefix(1);
        }
        f.data = std::string(part);
        frames.push_back(std::move(f));
        if (cut == std::string_view::npos) break;
        in.remove_prefix(cut + 1);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    auto frames = split_frames(std::string_view(reinterpret_cast<const char*>(data), size));

    auto [tx, rx] = pw::make_channel<pw::TunnelEvent>(50);
    pw::TunnelConfig config{"tunnel-fuzz",
                            "ws://127.0.0.1:" + std::to_string(w.ws_listener.local_endpoint().port()) + "/ws/connect",
                            "fuzz", "127.0.0.1", w.local.local_endpoint().port()};
    pw::TunnelOptions options;
    options.http_timeout = std::chrono::seconds(5);
    options.open_timeout = std::chrono::seconds(5);
    options.max_local_body = 1 << 16;
    options.max_message = 1 << 20;
    options.tls = w.tls;
    auto client = std::make_shared<pw::TunnelClient>(w.io.get_executor(), config, std::move(tx), options);

    bool served = false, ended = false;
    asio::co_spawn(w.io, serve_session(w, std::move(frames), served), asio::detached);
    asio::co_spawn(w.io, run_client(client, rx, ended), asio::detached);
    pw::fuzz::run_until(w.io, served, ended);
    return 0;
}
