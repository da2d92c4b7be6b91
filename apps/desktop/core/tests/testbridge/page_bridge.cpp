/*
 * Serves the application's page to a browser over loopback HTTP, with one thread running the
 * io_context for the acceptor, the sessions and the event sockets. A session checks access first,
 * then logs the browser in, upgrades to an event socket, runs a call or returns an embedded file.
 * Calls are posted to the application's main thread and their answers come back through a channel.
 * Events take the other way: they are posted to the bridge's thread and queued for each socket.
 */
#include "testbridge/page_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <list>
#include <mutex>
#include <sodium.h>
#include <thread>

#include "framework/app_core.hpp"
#include "support/json.hpp"
#include "support/sodium_init.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace pw {
namespace {

constexpr std::string_view kCookie = "pw_bridge";
constexpr std::string_view kLoginPath = "/__bridge/login";
constexpr std::string_view kInvokePath = "/__bridge/invoke";
constexpr std::string_view kEventsPath = "/__bridge/events";
// A larger body makes the read fail, which ends the session without a response.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// 32 random bytes become 64 hex digits and a terminator. Hex needs no escaping in the login
// address or the cookie. libsodium has to be initialised before it is used.
std::string random_token() {
    ensure_sodium();
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

// sodium_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
// size is compared first.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header, or empty.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        std::string_view part = header.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The '=' must follow the name directly, so "pw_bridge2=x" does not match "pw_bridge"; the
        // size test keeps that index in range. The result points into the header and lives only as
        // long as it.
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return {};
}

Response plain(http::status status, std::string body, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
}

}  // namespace

// Shared by the bridge and its thread. token, host and port are set before the thread starts and
// only read afterwards, so they need no lock.
struct PageBridge::State {
    AppHandle app;
    const AssetTable* assets = nullptr;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::string token;
    std::string host;  // "127.0.0.1:<port>"
    std::uint16_t port = 0;

    // Connected event sockets; only touched on the bridge's own thread.
    struct Socket {
        websocket::stream<tcp::socket> ws;
        // While writing is true, the front entry is the message being sent and must stay in place.
        std::deque<std::string> queue;
        bool writing = false;
        explicit Socket(tcp::socket s) : ws(std::move(s)) {}
    };
    std::list<std::shared_ptr<Socket>> sockets;

    // Host must equal the bridge's address and port, so a request under another host name is
    // refused even if it reaches this socket. Login takes the token from the query because the
    // browser has no cookie yet; other paths need the cookie.
    bool allowed(const Request& req, bool login) const {
        if (req[http::field::host] != host) return false;
        if (login) {
            std::string_view target = req.target();
            auto q = target.find('?');
            std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
            // For "a=1&token=T" the first round sees "a=1" and cuts through the '&', the second
            // sees "token=T" and compares what follows its first 6 characters. An empty query
            // takes one round and fails.
            for (;;) {
                auto amp = query.find('&');
                std::string_view kv = query.substr(0, amp);
                if (kv.starts_with("token=") && same_secret(kv.substr(6), token)) return true;
                if (amp == std::string_view::npos) return false;
                query.remove_prefix(amp + 1);
            }
        }
        return same_secret(cookie_value(req[http::field::cookie], kCookie), token);
    }

    void broadcast(std::string text) {
        // Each socket gets its own copy because it sends at its own pace. The write handler never
        // runs inside async_write itself, so pump cannot remove a socket from the list during this
        // loop.
        for (auto& s : sockets) {
            s->queue.push_back(text);
            pump(s);
        }
    }

    // Sends one message at a time, since a Beast stream allows a single outstanding write; the
    // handler calls pump again until the queue is empty. Messages pushed meanwhile leave the
    // reference to the front entry valid, and the captured s keeps the socket alive.
    void pump(std::shared_ptr<Socket> s) {
        if (s->writing || s->queue.empty()) return;
        s->writing = true;
        s->ws.text(true);
        s->ws.async_write(asio::buffer(s->queue.front()), [this, s](beast::error_code ec, std::size_t) {
            s->writing = false;
            s->queue.pop_front();
            if (ec) {
                // The messages still queued are dropped with the socket.
                sockets.remove(s);
                return;
            }
            pump(s);
        });
    }

    // The answer of one page call, as {"ok", "value" | "error"}.
    asio::awaitable<std::string> invoke(std::string_view body) {
        auto msg = parse_json(body);
        if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string())
            co_return invocation_answer_text(fail("invalid command message"));
        Invocation inv;
        inv.name = (*msg)["cmd"].get<std::string>();
        // Missing and null args are treated alike: inv.args keeps its default.
        if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) inv.args = *it;
        // Room for one answer lets try_send store it even before the coroutine below starts to
        // wait. The concurrent kind of channel is needed because the call runs on the main thread
        // while the wait is on the bridge's.
        auto ch = std::make_shared<AnswerChannel>(io, 1);
        inv.responder = Responder([ch](Result<ordered_json> r) { ch->try_send(boost::system::error_code{}, invocation_answer_text(r)); });
        // Page calls reach the core on the main thread, as the window's do.
        app.post_to_main([app = app, inv = std::move(inv)]() mutable { app.invoke(std::move(inv)); });
        auto [ec, text] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ec ? invocation_answer_text(fail("no answer")) : text;
    }

    // Handles the requests of one connection in turn. The buffer outlives each round because a
    // read may already have taken in the start of the next request.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxBody);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // Covers the browser closing the connection as well as malformed or oversized
            // requests.
            if (ec) co_return;
            Request req = parser.release();
            std::string_view target = req.target();
            std::string_view path = target.substr(0, target.find_first_of("?#"));
            const unsigned v = req.version();

            Response res;
            // Runs before any path is handled, so embedded files need the cookie too.
            if (!allowed(req, path == kLoginPath)) {
                res = plain(http::status::forbidden, "Forbidden", v);
            } else if (path == kLoginPath) {
                res = Response{http::status::found, v};
                // The redirect takes the token out of the address, and the cookie set with it
                // admits the request for "/" that follows. HttpOnly hides it from page scripts;
                // SameSite=Strict keeps the browser from sending it with cross-site requests.
                res.set(http::field::location, "/");
                res.set(http::field::set_cookie, std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
                res.prepare_payload();
            } else if (path == kEventsPath && websocket::is_upgrade(req)) {
                // The connection now belongs to the Socket, so this branch has to leave by
                // co_return: the response code below would use a moved-from socket.
                auto s = std::make_shared<Socket>(std::move(socket));
                auto [aec] = co_await s->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
                if (aec) co_return;
                // Added only after the handshake, so that no event is written to a socket still
                // being accepted.
                sockets.push_back(s);
                // Reads only to notice the close.
                beast::flat_buffer in;
                for (;;) {
                    auto [rec, rn] = co_await s->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
                    if (rec) break;
                    // Drops what the page sent, so the buffer does not grow.
                    in.consume(in.size());
                }
                // A failed write may have removed it already; removing it again does nothing.
                sockets.remove(s);
                co_return;
            } else if (path == kInvokePath) {
                if (req.method() != http::verb::post) {
                    res = plain(http::status::method_not_allowed, "POST only", v);
                } else {
                    std::string_view origin = req[http::field::origin];
                    // A browser names the calling page's origin on a POST, and only the bridge's
                    // own page may call. Clients that send no Origin pass on the cookie alone.
                    if (!origin.empty() && origin != "http://" + host) {
                        res = plain(http::status::forbidden, "Forbidden", v);
                    } else {
                        res = Response{http::status::ok, v};
                        res.set(http::field::content_type, "application/json");
                        res.set(http::field::cache_control, "no-store");
                        // The next request on this connection waits for the answer, while other
                        // connections go on.
                        res.body() = co_await invoke(req.body());
                        res.prepare_payload();
                    }
                }
            } else {
                AssetResponse a = resolve_asset(*assets, std::string(kAppOrigin) + std::string(target));
                res = Response{static_cast<http::status>(a.status), v};
                res.set(http::field::content_type, a.content_type);
                for (auto& [k, val] : a.headers) res.set(k, val);
                res.body() = std::move(a.body);
                res.prepare_payload();
            }
            res.keep_alive(req.keep_alive());
            auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) {
                beast::error_code sec;
                socket.shutdown(tcp::socket::shutdown_both, sec);
                co_return;
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Closing the acceptor ends the loop; after other errors it goes on accepting.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io, session(std::move(s)), asio::detached);
        }
    }
};

namespace {

// Queues events on the bridge's thread, in the order they were emitted, for the pages that
// listen to them.
class BridgeEvents final : public EventSink {
public:
    explicit BridgeEvents(std::weak_ptr<PageBridge::State> s) : s_(std::move(s)) {}
    void emit(std::string_view event, const ordered_json& payload) override {
        auto s = s_.lock();
        // An event nobody listens to is dropped before its JSON is built; channel events skip that
        // test.
        if (!s || (event != kChannelEvent && !s->app.core().has_listener(event))) return;
        ordered_json m = ordered_json::object();
        m["event"] = std::string(event);
        m["payload"] = payload;
        // The payload is turned into text here because the reference may not outlast the call. The
        // handler holds a weak pointer: a strong one, queued in the io_context that State owns,
        // could keep State alive for good.
        asio::post(s->io, [w = s_, text = dump_json_ascii(m)]() mutable {
            if (auto st = w.lock()) st->broadcast(std::move(text));
        });
    }

private:
    std::weak_ptr<PageBridge::State> s_;
};

}  // namespace

// Each set-up step runs only if the one before succeeded, so ec holds the first error. The table
// is kept by address and must outlive the bridge.
Result<std::unique_ptr<PageBridge>> PageBridge::start(AppHandle app, const AssetTable& assets, std::uint16_t port) {
    auto s = std::make_shared<State>();
    s->app = std::move(app);
    s->assets = &assets;
    s->token = random_token();
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // With port 0 the system picks one, so the real port is read back before building the host
    // text that requests are compared with.
    s->port = s->acceptor.local_endpoint().port();
    s->host = "127.0.0.1:" + std::to_string(s->port);
    // Spawned before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(s->io, s->accept_loop(), asio::detached);
    s->thread = std::thread([s] { s->io.run(); });
    return std::unique_ptr<PageBridge>(new PageBridge(std::move(s)));
}

PageBridge::~PageBridge() {
    // Posted so that the acceptor is closed on the thread that uses it. stop() is needed because
    // open sessions and event sockets would keep run() going and the join waiting.
    asio::post(s_->io, [s = s_] {
        boost::system::error_code ec;
        s->acceptor.close(ec);
        s->io.stop();
    });
    if (s_->thread.joinable()) s_->thread.join();
}

std::uint16_t PageBridge::port() const { return s_->port; }
const std::string& PageBridge::token() const { return s_->token; }
std::string PageBridge::login_url() const { return "http://" + s_->host + std::string(kLoginPath) + "?token=" + s_->token; }
// The sink keeps only a weak pointer, so an application that still holds it after the bridge is
// gone emits into nothing.
std::shared_ptr<EventSink> PageBridge::events() const { return std::make_shared<BridgeEvents>(s_); }

}  // namespace pw
