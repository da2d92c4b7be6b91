/*
 * Runs an HTTP server on a loopback address and hands complete requests to one handler. bind opens
 * the listener and must come before start, whose accept loop gives each accepted socket its own
 * strand and a serve_connection coroutine. That coroutine reads until the bytes either match or
 * rule out the HTTP/2 preface, then passes what it has read to serve_http2 or serve_http1. The
 * accept loop shares ownership of State with the Server, so it can finish after the Server is
 * gone, and stop ends it by closing the acceptor on that acceptor's strand.
 */
#include "webhook/webhook_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/string.hpp>
#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include "support/awaitable.hpp"
#include "support/http_head_rules.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/spawn.hpp"
#include "webhook/webhook_http2.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace pw::webhook_http {
namespace {

auto& log() { return pw::logger(log_targets::kWebhookService); }

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the message (or its head only), each write bounded by the write limit: a client
// that reads nothing for that long loses the connection.
template <class Message>
asio::awaitable<bool> write_message(beast::tcp_stream& s, Message& m, bool header_only, const Limits& limits) {
    http::serializer<false, typename Message::body_type, typename Message::fields_type> sr{m};
    // With split on, the serializer stops after the header. A HEAD answer therefore still
    // announces the Content-Length of its body but sends none of it.
    sr.split(header_only);
    while (header_only ? !sr.is_header_done() : !sr.is_done()) {
        // Set again before each partial write, so a long answer to a slow reader goes on as long
        // as some bytes move within the limit.
        s.expires_after(limits.write_timeout);
        auto [ec, n] = co_await http::async_write_some(s, sr, tuple_awaitable);
        if (ec) co_return false;
    }
    co_return true;
}

// The version has to be set before keep_alive, which picks the Connection field by version.
// insert, unlike set, keeps repeated fields such as two Set-Cookie lines.
http::response<http::string_body> to_beast(Response r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(r.status);
    for (auto& [n, v] : r.headers) res.insert(n, v);
    // Framing is the server's own.
    res.erase(http::field::transfer_encoding);
    res.erase(http::field::content_length);
    // prepare_payload writes Content-Length from the body, 0 for an empty one. It throws for a
    // non-empty body under 1xx, 204 or 304, so for those statuses the handler's body is dropped
    // here.
    if (status_allows_body(r.status)) {
        res.body() = std::move(r.body);
        res.prepare_payload();
    }
    res.keep_alive(keep_alive);
    return res;
}

// Answers as HTTP/1.1 with keep-alive off and then ends the sending side. After a refused head or
// body the position of the next request in the stream is not known, so the connection can't be
// reused.
asio::awaitable<void> refuse(beast::tcp_stream& s, unsigned status, std::string body, const Limits& limits) {
    auto res = to_beast(plain_response(status, std::move(body)), 11, false);
    co_await write_message(s, res, false, limits);
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Errors that mean the peer sent something that is not HTTP (answered 400), as opposed to
// the connection ending.
bool is_parse_error(const beast::error_code& ec) {
    // Beast's HTTP errors share one category, and bad_target serves only to obtain it. The two
    // exceptions are a close between messages and a close in the middle of one.
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// `head_deadline` bounds the first request head (it started with the accept); later heads
// have the idle limit from the end of the answer before.
asio::awaitable<void> serve_http1(beast::tcp_stream& stream, std::string initial, const Handler& handler,
                                  const Limits& limits, std::chrono::steady_clock::time_point head_deadline) {
    // Lives across requests: bytes read past the end of one message stay here and begin the next,
    // which is what makes pipelining work.
    beast::flat_buffer buffer;
    if (!initial.empty())
        buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.header_limit);
        // A declared Content-Length above this limit already fails the header read below. A
        // chunked body has no declared size and fails in the body loop instead.
        parser.body_limit(limits.body_limit);
        if (first)
            stream.expires_at(head_deadline);
        else
            stream.expires_after(limits.idle_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        if (ec == http::error::body_limit) co_return co_await refuse(stream, 413, "Payload Too Large", limits);
        if (ec == http::error::header_limit)
            co_return co_await refuse(stream, 431, "Request Header Fields Too Large", limits);
        if (ec && is_parse_error(ec)) co_return co_await refuse(stream, 400, "Bad Request", limits);
        // Timeouts and closed connections end here without an answer.
        if (ec) co_return;
        {
            // Framing that would let a body pass for the next request, or a second Host.
            RequestHeadRules rules;
            // The rules judge the head as a whole, so the fields are added first and checked once,
            // before 100-continue invites a body.
            for (auto const& f : parser.get()) rules.add(f.name_string(), f.value());
            if (auto refusal = rules.check(parser.get().version()))
                co_return co_await refuse(stream, refusal->status, std::string(refusal->text), limits);
        }
        // The head's own fields: chunked trailers are parsed in among them later.
        HeaderList head_fields;
        for (auto const& f : parser.get()) head_fields.emplace_back(std::string(f.name_string()), std::string(f.value()));

        // A client that sent this field may hold its body back until it sees the interim answer.
        // With no body to come the parser is already done and nothing is sent.
        if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            if (!co_await write_message(stream, cont, false, limits)) co_return;
        }
        // The body, each read bounded by the body limit: a body may be slow, not stalled.
        while (!parser.is_done()) {
            stream.expires_after(limits.body_timeout);
            auto [ec2, n2] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
            if (ec2 == http::error::body_limit) co_return co_await refuse(stream, 413, "Payload Too Large", limits);
            if (ec2 && is_parse_error(ec2)) co_return co_await refuse(stream, 400, "Bad Request", limits);
            if (ec2) co_return;
        }

        auto msg = parser.release();
        // Read these before the body is moved out of msg. keep_alive combines the version and the
        // Connection field, so HTTP/1.0 closes unless the client asked otherwise.
        bool keep_alive = msg.keep_alive();
        bool head = msg.method() == http::verb::head;
        unsigned version = msg.version();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.headers = std::move(head_fields);
        req.body = std::move(msg.body());

        // The next request is not parsed until this answer is written, so pipelined answers keep
        // request order. An exception from the handler leaves this function and closes the
        // connection with a log entry in serve_connection.
        Response resp = co_await handler(std::move(req));
        auto res = to_beast(std::move(resp), version, keep_alive);
        if (!co_await write_message(stream, res, head, limits)) co_return;
        if (!keep_alive) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Errors that leave the listener usable, such as a client gone before its accept or a shortage of
// descriptors. no_descriptors is the per-process limit, while ENFILE is the system-wide one and is
// compared by its raw value.
bool transient_accept_error(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::connection_aborted || ec == e::no_descriptors || ec == e::no_buffer_space ||
           ec == e::no_memory || ec == e::connection_reset || ec == e::try_again || ec == e::interrupted ||
           ec.value() == ENFILE;
}

}  // namespace

Response plain_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    if (!body.empty()) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

bool status_allows_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// The handler and limits are taken by value, so they live in this coroutine's frame and the
// references passed on to serve_http1 and serve_http2 stay valid until it ends.
asio::awaitable<void> serve_connection(tcp::socket socket, Handler handler, Limits limits) {
    try {
        // The first head, the HTTP/2 preface among it, is bounded from here.
        const auto head_deadline = std::chrono::steady_clock::now() + limits.header_timeout;
        beast::tcp_stream stream(std::move(socket));
        std::string initial;
        std::array<char, 4096> buf{};
        bool h2 = false;
        for (;;) {
            // Compares only as many bytes as have arrived. "P" matches with k = 1 and leads to
            // another read; "PO" from a POST differs at k = 2 and goes to HTTP/1.1 at once.
            std::size_t k = std::min(initial.size(), kPreface.size());
            if (std::string_view(initial).substr(0, k) != kPreface.substr(0, k)) break;
            if (initial.size() >= kPreface.size()) {
                h2 = true;
                break;
            }
            // An absolute time, so a client sending the preface byte by byte gains no extra time.
            stream.expires_at(head_deadline);
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (ec) co_return;
            initial.append(buf.data(), n);
        }
        if (h2)
            co_await serve_http2(stream, std::move(initial), handler, limits, head_deadline);
        else
            co_await serve_http1(stream, std::move(initial), handler, limits, head_deadline);
    } catch (const std::exception& e) {
        log().error("Webhook connection error: {}", log_safe(e.what()));
    }
}

// Shared by the Server and its accept loop. The acceptor runs on a strand of its own, while ex is
// the plain executor from which the connection strands are made.
struct Server::State {
    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    Handler handler;
    Limits limits;
    State(asio::any_io_executor e, Handler h, Limits l)
        : ex(e), acceptor(asio::make_strand(e)), handler(std::move(h)), limits(l) {}
};

Result<std::shared_ptr<Server>> Server::bind(const asio::any_io_executor& ex, const std::string& host,
                                             std::uint16_t port, Handler handler, Limits limits) {
    auto st = std::make_shared<State>(ex, std::move(handler), limits);
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("could not resolve to any address");
    std::string last_error = "could not resolve to any address";
    for (auto const& entry : results) {
        auto ep = entry.endpoint();
        if (!ep.address().is_loopback()) continue;
        boost::system::error_code e;
        tcp::acceptor& a = st->acceptor;
        // Each candidate starts from a closed acceptor, and the steps after open are skipped once
        // one has failed.
        a.close(e);
        a.open(ep.protocol(), e);
        if (!e) a.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) a.bind(ep, e);
        if (!e) a.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            // Asked of the socket because port 0 lets the system choose.
            auto bound = a.local_endpoint(e).port();
            if (!e) return std::shared_ptr<Server>(new Server(st, bound));
        }
        last_error = e.message();
        a.close(e);
    }
    return fail(last_error);
}

Server::~Server() { stop(); }

void Server::start() {
    auto st = s_;
    asio::co_spawn(
        st->acceptor.get_executor(),
        [st]() -> asio::awaitable<void> {
            for (;;) {
                // A strand per connection keeps that connection's own steps in sequence while
                // separate connections can run in parallel.
                auto [ec, sock] =
                    co_await st->acceptor.async_accept(asio::make_strand(st->ex), tuple_awaitable);
                // The is_open test also catches an accept that completed just as stop closed the
                // listener; that socket is dropped.
                if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
                if (ec && transient_accept_error(ec)) {
                    // Without the pause, a lasting shortage of descriptors would make accept fail
                    // again at once and spin the loop.
                    asio::steady_timer t(st->acceptor.get_executor(), std::chrono::milliseconds(200));
                    co_await t.async_wait(tuple_awaitable);
                    continue;
                }
                if (ec) {
                    log().error("Webhook handler error: {}", ec.message());
                    co_return;
                }
                boost::system::error_code ignored;
                sock.set_option(tcp::no_delay(true), ignored);
                // Taken before the call, because sock is moved from within the same argument list.
                auto ex = sock.get_executor();
                spawn_task(ex, serve_connection(std::move(sock), st->handler, st->limits), log(), "Webhook connection");
            }
        },
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                log().error("Webhook handler error: {}", x.what());
            }
        });
}

void Server::stop() {
    auto st = s_;
    if (!st) return;
    // The accept loop uses the acceptor on this strand, so the close is posted there and stop
    // returns before it happens. A second call does no harm, since closing a closed acceptor has
    // no effect.
    asio::post(st->acceptor.get_executor(), [st] {
        boost::system::error_code ec;
        st->acceptor.close(ec);
    });
}

}  // namespace pw::webhook_http
