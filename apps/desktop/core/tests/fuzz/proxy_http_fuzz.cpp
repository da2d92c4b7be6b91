// The proxy's HTTP side fed a whole client connection: request heads (Host rules, lengths,
// transfer codings), bodies, pipelined requests. "a.localhost" routes to a local server inside
// this process that checks every forwarded request and gives one of a set of answers, picked
// by the input's first byte; "down.localhost" routes to a port where nothing listens and
// "loop.localhost" to one of the proxy's own ports.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdio>

#include "fuzz_io.hpp"
#include "proxy/proxy_http.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kAnswers[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nKeep-Alive: x\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
    "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\nx-a: 2\r\nSet-Cookie: a=1\r\n\r\nok",
    "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n",
    "NOT HTTP\r\n\r\n",
    "",
};
constexpr std::size_t kAnswerCount = std::size(kAnswers);

struct World {
    asio::io_context io;
    tcp::acceptor upstream{io};
    tcp::acceptor down{io};  // bound, never listening: connections to it are refused
    pw::RoutesHandle routes = std::make_shared<pw::SharedRoutes>();
    pw::ProxyConfig cfg;
    pw::OwnPorts own_ports{std::vector<std::uint16_t>{8080}};
    std::size_t answer = 0;
};

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "proxy_http_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Every request the proxy forwards must parse, carry no transfer coding and no client
// connection options, and state its body's exact length at most once.
void check_forwarded(const http::request<http::string_body>& req) {
    if (req.count(http::field::transfer_encoding) != 0) finding("forwarded a transfer-encoding header");
    // The one connection option the proxy sends is its own "close".
    const auto conn = req.find(http::field::connection);
    const bool own_close = req.count(http::field::connection) == 1 && conn->value() == "close";
    if ((req.count(http::field::connection) != 0 && !own_close) || req.count("keep-alive") != 0)
        finding("forwarded a hop-by-hop header", req.count(http::field::connection) ? conn->value() : "");
    const auto lengths = req.count(http::field::content_length);
    if (lengths > 1) finding("forwarded two content lengths");
    if (lengths == 1 && req[http::field::content_length] != std::to_string(req.body().size()))
        finding("forwarded a wrong content length");
    if (lengths == 0 && !req.body().empty()) finding("forwarded a body without a length");
    if (req.count(http::field::host) == 0) finding("forwarded a request without Host");
}

asio::awaitable<void> serve_upstream(World& w, tcp::socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(1 << 24);
    auto [ec, n] = co_await http::async_read(sock, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // The proxy gave up on this request (the client went away): nothing was sent whole.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
            ec == asio::error::connection_reset)
            co_return;
        finding("forwarded a request the upstream cannot parse:", ec.message());
    }
    check_forwarded(p.get());
    const std::string_view answer = kAnswers[w.answer];
    co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
}

asio::awaitable<void> accept_upstream(World& w) {
    for (;;) {
        auto [ec, sock] = co_await w.upstream.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(w.io, serve_upstream(w, std::move(sock)), asio::detached);
    }
}

// (Named coroutines, not lambdas: GCC 12 gives two lambda coroutines of one function one name.)
asio::awaitable<void> serve_client(World& w, tcp::socket& server, bool& done) {
    (void)co_await pw::serve_http_connection(server, w.routes, false, w.cfg, w.own_ports);
    boost::system::error_code ignored;
    server.close(ignored);
    done = true;
}

World& world() {
    static World* w = [] {
        pw::fuzz::quiet_process();
        auto* made = new World;
        const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
        made->upstream.open(tcp::v4());
        made->upstream.bind(any);
        made->upstream.listen();
        made->down.open(tcp::v4());
        made->down.bind(any);
        pw::RouteTable table;
        table["a.localhost"] = made->upstream.local_endpoint().port();
        table["down.localhost"] = made->down.local_endpoint().port();
        table["loop.localhost"] = 8080;
        made->routes->replace(std::move(table));
        // Limits small enough for the fuzzer to reach; time-outs that only a hang would meet.
        made->cfg.max_header_bytes = 4096;
        made->cfg.max_request_body = 8192;
        made->cfg.max_response_body = 1 << 16;
        asio::co_spawn(made->io, accept_upstream(*made), asio::detached);
        return made;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    if (size == 0) return 0;
    w.answer = data[0] % kAnswerCount;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto [client, server] = pw::fuzz::socket_pair(w.io);
    bool sent = false, received = false, served = false;
    std::string answer;
    asio::co_spawn(w.io, pw::fuzz::send_all(client, std::move(input), sent), asio::detached);
    asio::co_spawn(w.io, pw::fuzz::receive_all(client, answer, received), asio::detached);
    asio::co_spawn(w.io, serve_client(w, server, served), asio::detached);
    pw::fuzz::run_until(w.io, sent, received, served);
    if (!answer.empty() && !answer.starts_with("HTTP/1.")) finding("answered something that is not HTTP");
    return 0;
}
