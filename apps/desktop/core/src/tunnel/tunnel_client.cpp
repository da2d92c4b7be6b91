#include "tunnel/tunnel_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <deque>

#include "support/async_lock.hpp"
#include "support/awaitable.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"
#include "support/tls_client.hpp"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

spdlog::logger& log() { return logger(log_targets::kTunnelClient); }

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Subdomains

std::string subdomain_stem(std::string_view domain_name) {
    std::string_view name = domain_name;
    while (name.ends_with(".localhost")) name.remove_suffix(std::string_view(".localhost").size());
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    u.toLower(icu::Locale::getRoot());
    std::u32string kept;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i = u.moveIndex32(i, 1);
        if (c == '.') c = '-';
        const auto type = u_charType(c);
        const bool numeric =
            type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric) kept.push_back(static_cast<char32_t>(c));
    }
    if (kept.empty() || !u_hasBinaryProperty(static_cast<UChar32>(kept.front()), UCHAR_ALPHABETIC))
        kept.insert(kept.begin(), U't');
    if (kept.size() > 56) kept.resize(56);
    icu::UnicodeString out;
    for (char32_t c : kept) out.append(static_cast<UChar32>(c));
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string generate_subdomain(std::string_view domain_name) {
    return subdomain_stem(domain_name) + "-" + generate_subdomain_suffix();
}

// ---------------------------------------------------------------------------------------------
// Client

struct TunnelClient::Shared {
    asio::any_io_executor executor;
    TunnelConfig config;
    TunnelOptions options;
    RwLock<TunnelState> state{TunnelState::disconnected};
    RwLock<std::optional<std::string>> public_url;
    RwLock<std::optional<Sender<TunnelCommand>>> command_sender;
    Sender<TunnelEvent> event_sender;
    LocalHttpClient http;
    std::shared_ptr<asio::ssl::context> tls;

    Shared(asio::any_io_executor ex, TunnelConfig c, Sender<TunnelEvent> events, TunnelOptions o)
        : executor(std::move(ex)), config(std::move(c)), options(std::move(o)), event_sender(std::move(events)) {
        http = LocalHttpClient{executor, options.http_timeout, options.max_local_body, options.max_redirects};
        tls = options.tls ? options.tls : make_system_tls_context(log_targets::kTunnelClient);
    }

    asio::awaitable<void> set_state(TunnelState st) {
        auto g = co_await state.write();
        *g = st;
    }
    asio::awaitable<void> set_url(std::optional<std::string> url) {
        auto g = co_await public_url.write();
        *g = std::move(url);
    }
    asio::awaitable<Result<void>> emit(TunnelEvent ev) { co_return co_await event_sender.send(std::move(ev)); }
};

namespace {

using Shared = TunnelClient::Shared;

// What the connection loop waits for; all of it lives on the connection's strand.
struct Input {
    enum Kind { text, binary, control, closed, end, read_error, command } kind;
    std::string data;
};

struct Inbox {
    std::deque<Input> items;
    asio::steady_timer wake;  // the loop waits here; producers cancel it
    asio::steady_timer room;  // the reader waits here until the loop took its message
    bool stopped = false;

    explicit Inbox(const asio::any_io_executor& ex) : wake(ex), room(ex) {}
    void push(Input in) {
        if (stopped) return;
        if (in.kind == Input::control && !items.empty() && items.back().kind == Input::control) return;
        items.push_back(std::move(in));
        wake.cancel();
    }
    std::optional<Input> pop() {
        if (items.empty()) return std::nullopt;
        Input in = std::move(items.front());
        items.pop_front();
        room.cancel();
        return in;
    }
    bool has_message() const {
        for (const auto& i : items)
            if (i.kind != Input::control && i.kind != Input::command) return true;
        return false;
    }
};

struct Address {
    bool secure = false;
    std::string host;         // without brackets
    std::string host_header;  // host[:port], brackets for IPv6
    std::string port;
    std::string target;
};

Result<Address> parse_address(std::string_view url) {
    Address a;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail("URL error: relative URL without a base");
    std::string scheme = to_lower_ascii(url.substr(0, sep));
    if (scheme == "wss")
        a.secure = true;
    else if (scheme != "ws")
        return fail(fmt::format("URL error: URL scheme not supported: {}", scheme));
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
        a.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (after.starts_with(":")) port = after.substr(1);
        else if (!after.empty()) return fail("URL error: invalid authority");
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            a.host = std::string(authority.substr(0, colon));
            port = authority.substr(colon + 1);
        } else {
            a.host = std::string(authority);
        }
    }
    if (a.host.empty()) return fail("URL error: empty host");
    if (!port.empty()) {
        for (char c : port)
            if (c < '0' || c > '9') return fail("URL error: invalid port number");
        if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return fail("URL error: invalid port number");
    }
    const std::string default_port = a.secure ? "443" : "80";
    a.port = port.empty() ? default_port : std::string(port);
    const std::string bracketed = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    a.host_header = a.port == default_port ? bracketed : bracketed + ":" + a.port;
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    a.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
    return a;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Reads the WebSocket into the inbox, one message ahead of the loop at most.
template <class Ws>
void start_reader(const asio::any_io_executor& ex, std::shared_ptr<Ws> ws, std::shared_ptr<Inbox> inbox) {
    asio::co_spawn(
        ex,
        [ws, inbox]() -> asio::awaitable<void> {
            for (;;) {
                while (inbox->has_message() && !inbox->stopped) {
                    inbox->room.expires_at(asio::steady_timer::time_point::max());
                    (void)co_await inbox->room.async_wait(tuple_awaitable);
                }
                if (inbox->stopped) co_return;
                beast::flat_buffer buffer;
                auto [ec, n] = co_await ws->async_read(buffer, tuple_awaitable);
                if (ec == websocket::error::closed) {
                    inbox->push({Input::closed, {}});
                    co_return;
                }
                if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                    inbox->push({Input::end, {}});
                    co_return;
                }
                if (ec) {
                    inbox->push({Input::read_error, ec.message()});
                    co_return;
                }
                if (ws->got_text())
                    inbox->push({Input::text, beast::buffers_to_string(buffer.data())});
                else
                    inbox->push({Input::binary, {}});
            }
        },
        asio::detached);
}

// A command (or the channel's end) reaches the loop through the inbox too.
void start_command_watch(const asio::any_io_executor& ex, std::shared_ptr<Inbox> inbox,
                         Receiver<TunnelCommand> commands) {
    asio::co_spawn(
        ex,
        [inbox, rx = std::move(commands)]() mutable -> asio::awaitable<void> {
            try {
                (void)co_await rx.recv();
            } catch (...) {
            }
            inbox->push({Input::command, {}});
        },
        asio::detached);
}

template <class Ws>
asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<Ws> ws, std::string text) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), tuple_awaitable);
    co_return ec;
}

// Ends the reader and the socket.
template <class Ws>
void stop_connection(Inbox& inbox, Ws& ws) {
    inbox.stopped = true;
    inbox.room.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
}

// Closes without code or reason; the answer is not awaited.
template <class Ws>
void close_in_background(const asio::any_io_executor& ex, Inbox& inbox, std::shared_ptr<Ws> ws) {
    inbox.stopped = true;
    inbox.room.cancel();
    asio::co_spawn(
        ex,
        [ws]() -> asio::awaitable<void> {
            auto [ec] = co_await ws->async_close(websocket::close_reason{}, tuple_awaitable);
            beast::get_lowest_layer(*ws).socket().close(ec);
        },
        asio::detached);
}

using Clock = std::chrono::steady_clock;

// Quiet for the idle interval: the keep-alive ping, then the pong check. An error ends the
// connection.
template <class Ws>
asio::awaitable<Result<void>> keep_alive(Shared& s, std::shared_ptr<Ws> ws, Clock::time_point last_pong) {
    const auto since = Clock::now() - last_pong;
    log().debug("Sending ping to server (last_pong was {}s ago)",
                std::chrono::duration_cast<std::chrono::seconds>(since).count());
    std::string ping_text = write_message(tunnel_message::Ping{epoch_ms()});
    if (auto wec = co_await write_text(ws, std::move(ping_text))) {
        log().warn("Failed to send ping: {}", wec.message());
        co_return fail("Ping failed");
    }
    const auto elapsed = Clock::now() - last_pong;
    if (elapsed > s.options.pong_timeout) {
        log().warn("Pong timeout after {}s, disconnecting",
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        co_return fail("Pong timeout");
    }
    co_return Result<void>{};
}

// Answers a request the server pushed: forwarded to the local target, reported as traffic.
template <class Ws>
asio::awaitable<Result<void>> answer_request(Shared& s, std::shared_ptr<Ws> ws, const tunnel_message::Request& req) {
    const auto& cfg = s.config;
    auto fwd = co_await forward_with_accounting(s.http, cfg.tunnel_id, cfg.local_host, cfg.local_port, req.method,
                                                req.path, req.headers, req.body);
    log().info("Emitting traffic entry for request {} {}", req.method, req.path);
    TunnelEvent ev1 = tunnel_event::TrafficEntry{std::move(fwd.entry)};
    if (auto sent = co_await s.emit(std::move(ev1)); !sent)
        log().error("Failed to send traffic event: {}", sent.error().message);
    tunnel_message::Response resp{req.request_id, fwd.response.status, std::move(fwd.response.headers),
                                  std::move(fwd.response.body)};
    std::string resp_text = write_message(resp);
    if (auto wec = co_await write_text(ws, std::move(resp_text))) co_return fail(wec.message());
    co_return Result<void>{};
}

// One message of the server; an error ends the connection.
template <class Ws>
asio::awaitable<Result<void>> handle_message(Shared& s, std::shared_ptr<Ws> ws, const TunnelMessage& msg,
                                             Clock::time_point& last_pong) {
    if (auto* req = std::get_if<tunnel_message::Request>(&msg)) {
        co_return co_await answer_request(s, ws, *req);
    } else if (auto* ping = std::get_if<tunnel_message::Ping>(&msg)) {
        std::string pong = write_message(tunnel_message::Pong{ping->timestamp});
        if (auto wec = co_await write_text(ws, std::move(pong))) co_return fail(wec.message());
    } else if (std::holds_alternative<tunnel_message::Pong>(msg)) {
        log().debug("Received pong from server");
        last_pong = Clock::now();
    } else if (auto* conn = std::get_if<tunnel_message::Connected>(&msg)) {
        last_pong = Clock::now();
        // The address first: whoever reads "connected" finds it.
        std::optional<std::string> new_url = conn->public_url;
        co_await s.set_url(std::move(new_url));
        co_await s.set_state(TunnelState::connected);
        TunnelEvent ev2 = tunnel_event::StateChanged{TunnelState::connected, std::nullopt};
        (void)co_await s.emit(std::move(ev2));
        TunnelEvent ev3 = tunnel_event::Connected{conn->public_url};
        (void)co_await s.emit(std::move(ev3));
        log().info("Tunnel connected");
    } else if (auto* err = std::get_if<tunnel_message::Error>(&msg)) {
        log().error("Server error: {}", err->message);
        TunnelEvent ev4 = tunnel_event::Error{err->message};
        (void)co_await s.emit(std::move(ev4));
    }
    co_return Result<void>{};
}

// Runs on one open WebSocket until it ends; the error is the reason it ended badly.
template <class Ws>
asio::awaitable<Result<void>> handle_connection(std::shared_ptr<Shared> s, std::shared_ptr<Ws> ws,
                                                Receiver<TunnelCommand> commands) {
    auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    ws->control_callback([inbox](websocket::frame_type kind, std::string_view) {
        if (kind != websocket::frame_type::close) inbox->push({Input::control, {}});
    });
    start_reader(ex, ws, inbox);
    start_command_watch(ex, inbox, std::move(commands));

    auto last_pong = Clock::now();
    for (;;) {
        if (inbox->items.empty()) {
            inbox->wake.expires_after(s->options.idle_interval);
            auto [ec] = co_await inbox->wake.async_wait(tuple_awaitable);
            if (inbox->items.empty()) {
                if (ec == asio::error::operation_aborted) continue;
                if (auto alive = co_await keep_alive(*s, ws, last_pong); !alive) {
                    stop_connection(*inbox, *ws);
                    co_return alive;
                }
                continue;
            }
        }
        Input in = std::move(*inbox->pop());
        switch (in.kind) {
            case Input::binary:
            case Input::control: continue;
            case Input::end: stop_connection(*inbox, *ws); co_return Result<void>{};
            case Input::closed:
                log().info("WebSocket closed by server");
                stop_connection(*inbox, *ws);
                co_return Result<void>{};
            case Input::read_error: stop_connection(*inbox, *ws); co_return fail("WebSocket error: " + in.data);
            case Input::command: close_in_background(ex, *inbox, ws); co_return Result<void>{};
            case Input::text: break;
        }

        auto msg = read_message(in.data);
        if (!msg) {
            log().warn("Failed to parse message: {}", msg.error().message);
            continue;
        }
        if (auto outcome = co_await handle_message(*s, ws, *msg, last_pong); !outcome) {
            stop_connection(*inbox, *ws);
            co_return outcome;
        }
    }
}

// Opens the WebSocket; a failure is the WebSocket client's error text.
template <class Ws>
asio::awaitable<Result<void>> open_socket(std::shared_ptr<Shared> s, Ws& ws, const Address& a) {
    boost::system::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(s->options.open_timeout);
    tcp::resolver::results_type endpoints;
    std::tie(ec, endpoints) = co_await resolver.async_resolve(a.host, a.port, tuple_awaitable);
    if (ec) co_return fail(ec.message());
    std::tie(ec, std::ignore) = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (ec) co_return fail(ec.message());
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
        auto& tls = ws.next_layer();
        if (!is_ip_literal(a.host) && !SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str()))
            co_return fail("TLS error: could not set the server name");
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(a.host));
        ERR_clear_error();  // a stale error would be taken for the handshake's
        std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (ec) co_return fail(ec.message());
    }
    tcp_layer.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = s->options.open_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(s->options.max_message);
    ws.auto_fragment(false);
    std::tie(ec) = co_await ws.async_handshake(a.host_header, a.target, tuple_awaitable);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

// Opens and runs one connection: the outer error is an open failure, the inner one a loop error.
asio::awaitable<Result<Result<void>>> open_and_run(std::shared_ptr<Shared> s, Receiver<TunnelCommand> commands,
                                                   const std::string& address) {
    auto parsed = parse_address(address);
    if (!parsed) co_return std::unexpected(parsed.error());
    auto ex = co_await asio::this_coro::executor;
    if (parsed->secure) {
        using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto ws = std::make_shared<Ws>(ex, *s->tls);
        if (auto r = co_await open_socket(s, *ws, *parsed); !r) co_return std::unexpected(r.error());
        co_return co_await handle_connection(s, ws, std::move(commands));
    }
    using Ws = websocket::stream<beast::tcp_stream>;
    auto ws = std::make_shared<Ws>(ex);
    if (auto r = co_await open_socket(s, *ws, *parsed); !r) co_return std::unexpected(r.error());
    co_return co_await handle_connection(s, ws, std::move(commands));
}

asio::awaitable<void> run_tunnel_loop(std::shared_ptr<Shared> s, Receiver<TunnelCommand> commands) {
    if (commands.try_recv()) {
        log().info("Tunnel disconnect requested");
        co_await s->set_state(TunnelState::disconnected);
        co_await s->set_url(std::nullopt);
        co_return;
    }
    co_await s->set_state(TunnelState::connecting);
    TunnelEvent ev5 = tunnel_event::StateChanged{TunnelState::connecting, std::nullopt};
    (void)co_await s->emit(std::move(ev5));
    const std::string address = s->config.ws_url + "?subdomain=" + s->config.subdomain;
    log().info("Connecting to tunnel: {}", address);

    auto result = co_await open_and_run(s, std::move(commands), address);
    if (!result) {
        log().error("Failed to connect: {}", result.error().message);
        TunnelEvent ev6 = tunnel_event::Error{"Connection failed: " + result.error().message};
        (void)co_await s->emit(std::move(ev6));
    } else if (!*result) {
        log().warn("Connection error: {}", result->error().message);
        TunnelEvent ev7 = tunnel_event::Error{"Connection lost: " + result->error().message};
        (void)co_await s->emit(std::move(ev7));
    }
    co_await s->set_state(TunnelState::disconnected);
    co_await s->set_url(std::nullopt);
    TunnelEvent ev8 = tunnel_event::StateChanged{TunnelState::disconnected, std::string("Connection closed")};
    (void)co_await s->emit(std::move(ev8));
}

}  // namespace

TunnelClient::TunnelClient(asio::any_io_executor executor, TunnelConfig config, Sender<TunnelEvent> event_sender,
                           TunnelOptions options)
    : s_(std::make_shared<Shared>(std::move(executor), std::move(config), std::move(event_sender),
                                  std::move(options))) {}

asio::awaitable<void> TunnelClient::connect() {
    {
        auto g = co_await s_->command_sender.read();
        if (g->has_value()) {
            log().warn("Tunnel already running");
            co_return;
        }
    }
    auto [tx, rx] = make_channel<TunnelCommand>(s_->options.command_capacity);
    {
        auto g = co_await s_->command_sender.write();
        *g = std::move(tx);
    }
    auto strand = asio::make_strand(s_->executor);
    asio::co_spawn(
        strand,
        [s = s_, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            try {
                co_await run_tunnel_loop(s, std::move(rx));
            } catch (const std::exception& e) {
                log().error("Connection task failed: {}", e.what());
            }
            auto g = co_await s->command_sender.write();
            g->reset();
        },
        asio::detached);
}

asio::awaitable<void> TunnelClient::disconnect() {
    {
        auto g = co_await s_->command_sender.write();
        if (g->has_value()) {
            Sender<TunnelCommand> tx = std::move(**g);
            g->reset();
            (void)co_await tx.send(TunnelCommand::Disconnect);
        }
    }
    co_await s_->set_state(TunnelState::disconnected);
    co_await s_->set_url(std::nullopt);
    TunnelEvent ev9 = tunnel_event::Disconnected{"User requested disconnect"};
    (void)co_await s_->emit(std::move(ev9));
}

asio::awaitable<ReplayResponse> TunnelClient::replay_request(std::string method, std::string path, HeaderMap headers,
                                                             std::optional<std::string> body) {
    log().info("Replaying request directly to local target: {} {}", method, path);
    const auto& cfg = s_->config;
    auto fwd = co_await forward_with_accounting(s_->http, cfg.tunnel_id, cfg.local_host, cfg.local_port, method, path,
                                                std::move(headers), std::move(body));
    log().info("Emitting replay traffic entry for request {} {}", method, path);
    ReplayResponse out{fwd.response.status, fwd.response.headers, fwd.response.body, fwd.entry.duration_ms.value_or(0)};
    TunnelEvent ev10 = tunnel_event::TrafficEntry{std::move(fwd.entry)};
    if (auto sent = co_await s_->emit(std::move(ev10)); !sent)
        log().error("Failed to send replay traffic event: {}", sent.error().message);
    co_return out;
}

asio::awaitable<TunnelState> TunnelClient::state() const {
    auto g = co_await s_->state.read();
    co_return *g;
}

asio::awaitable<std::optional<std::string>> TunnelClient::public_url() const {
    auto g = co_await s_->public_url.read();
    co_return *g;
}

const TunnelConfig& TunnelClient::config() const { return s_->config; }

}  // namespace pw
