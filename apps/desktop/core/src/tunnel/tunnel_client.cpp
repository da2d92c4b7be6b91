#include "tunnel/tunnel_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <functional>
#include <limits>

#include "tunnel/frame_worker.hpp"
#include "tunnel/tunnel_forward.hpp"
#include "support/async_lock.hpp"
#include "support/awaitable.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/spawn.hpp"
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

// What happens to a tunnel; step() says what each does.
enum class Step {
    connecting,         // its connection task starts opening the connection
    connected,          // the server confirmed it; the text is its public address
    server_error,       // the server sent an error; the text is its message
    connect_failed,     // the connection could not be opened; the text is why
    connection_lost,    // the connection ended with an error; the text is why
    closed,             // its connection task ended
    stopped,            // its connection task was stopped before it opened anything
    user_disconnected,  // disconnect() was called
};

// A tunnel's state and public address, read and changed together.
struct Status {
    TunnelState state = TunnelState::disconnected;
    std::optional<std::string> public_url;
};

}  // namespace

// The open connection of a task as a stop reaches it (on the task's strand).
struct LinkControl {
    virtual ~LinkControl() = default;
    // Sends the close frame when the socket takes it now, and closes the socket at once.
    virtual void stop_now() = 0;
};

// One connection task: its strand, and what disconnect needs to stop it (on the strand).
struct TaskLink {
    explicit TaskLink(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    bool stop_requested = false;
    std::shared_ptr<LinkControl> control;
};

struct RunningTask {
    Sender<TunnelCommand> sender;
    std::shared_ptr<TaskLink> link;
};

struct TunnelClient::Shared {
    asio::any_io_executor executor;
    TunnelConfig config;
    TunnelOptions options;
    RwLock<Status> status;
    RwLock<std::optional<RunningTask>> command_sender;
    Sender<TunnelEvent> event_sender;
    LocalHttpClient http;
    std::shared_ptr<asio::ssl::context> tls;

    Shared(asio::any_io_executor ex, TunnelConfig c, Sender<TunnelEvent> events, TunnelOptions o)
        : executor(std::move(ex)), config(std::move(c)), options(std::move(o)), event_sender(std::move(events)) {
        http = LocalHttpClient{executor, options.http_timeout, options.max_local_body, options.max_redirects};
        tls = options.tls ? options.tls : make_system_tls_context(log_targets::kTunnelClient);
    }

    // Takes a step: the state and address change at once (whoever reads "connected" finds the
    // address), then the step's events go out in order. (Callers pass named values only: GCC 12
    // destroys a temporary made in a co_await expression twice.)
    asio::awaitable<void> step(Step to, std::string text = {}) {
        std::vector<TunnelEvent> events;
        {
            auto g = co_await status.write();
            switch (to) {
                case Step::connecting:
                    g->state = TunnelState::connecting;
                    events.emplace_back(tunnel_event::StateChanged{TunnelState::connecting, std::nullopt});
                    break;
                case Step::connected:
                    *g = Status{TunnelState::connected, text};
                    events.emplace_back(tunnel_event::StateChanged{TunnelState::connected, std::nullopt});
                    events.emplace_back(tunnel_event::Connected{std::move(text)});
                    break;
                case Step::server_error: events.emplace_back(tunnel_event::Error{std::move(text)}); break;
                case Step::connect_failed: events.emplace_back(tunnel_event::Error{"Connection failed: " + text}); break;
                case Step::connection_lost: events.emplace_back(tunnel_event::Error{"Connection lost: " + text}); break;
                case Step::closed:
                    *g = Status{};
                    events.emplace_back(
                        tunnel_event::StateChanged{TunnelState::disconnected, std::string("Connection closed")});
                    break;
                case Step::stopped: *g = Status{}; break;
                case Step::user_disconnected:
                    *g = Status{};
                    events.emplace_back(tunnel_event::Disconnected{"User requested disconnect"});
                    break;
            }
        }
        for (auto& ev : events) (void)co_await event_sender.send(std::move(ev));
    }
    // Puts an event straight into the channel when it has room (a wait on the channel costs a
    // hand-off per request); else it stays in `ev`.
    bool offer(TunnelEvent& ev) { return event_sender.try_send(std::move(ev)).has_value(); }
    // An event into the channel, at once when it has room, else once it has.
    asio::awaitable<Result<void>> deliver(TunnelEvent ev) {
        if (offer(ev)) co_return Result<void>{};
        co_return co_await event_sender.send(std::move(ev));
    }
    // The traffic entry of an exchange; state and address stay.
    asio::awaitable<Result<void>> traffic(TunnelTrafficEntry entry) {
        TunnelEvent ev = tunnel_event::TrafficEntry{std::move(entry)};
        co_return co_await deliver(std::move(ev));
    }
};

namespace {

using Shared = TunnelClient::Shared;
using Clock = std::chrono::steady_clock;

// The socket's write progress: when bytes last went out, and a hook after each write.
class WriteProgress {
public:
    WriteProgress() = default;  // not an aggregate: the stream's constructor tells it from an executor
    Clock::time_point last{};
    std::function<void()> after_write;

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() const noexcept { return all; }
    std::size_t available_write_bytes() const noexcept { return all; }
    void transfer_read_bytes(std::size_t) noexcept {}
    void transfer_write_bytes(std::size_t n) {
        if (n == 0) return;
        last = Clock::now();
        if (after_write) after_write();
    }
    void on_timer() noexcept {}
};

using TunnelTcp = beast::basic_stream<tcp, asio::any_io_executor, WriteProgress>;
using PlainWs = websocket::stream<TunnelTcp>;
using SecureWs = websocket::stream<beast::ssl_stream<TunnelTcp>>;

// What the connection loop waits for; all of it lives on the connection's strand.
struct Input {
    enum Kind { text, binary, control, closed, end, read_error, command } kind;
    beast::flat_buffer message;  // a text message
    std::string error;           // a read error's text
};

// The loop parked on the inbox. Held by the idle timer's pending wait, so an io_context shut
// down meanwhile destroys the parked handler with it.
struct Parked {
    std::move_only_function<void(boost::system::error_code)> handler;  // runs on the loop's strand
    Clock::time_point since{};
};

struct Inbox {
    std::deque<Input> items;
    // The loop's idle time-out. It is armed when the loop parks and no wait is pending, and
    // never moved by an input: when it fires early it waits again for the rest.
    asio::steady_timer wake;
    asio::steady_timer room;       // the reader waits here until the loop took its message
    std::weak_ptr<Parked> parked;  // alive while the idle timer's wait is pending
    bool stopped = false;

    explicit Inbox(const asio::any_io_executor& ex) : wake(ex), room(ex) {}
    // `here`: the caller runs on the loop's strand outside any stream operation, and the loop
    // goes on at once on this thread, up to its next wait, instead of through a hand-off.
    void push(Input in, bool here = false) {
        if (stopped) return;
        if (in.kind == Input::control && !items.empty() && items.back().kind == Input::control) return;
        items.push_back(std::move(in));
        auto p = parked.lock();
        if (!p || !p->handler) return;
        auto h = std::move(p->handler);
        p->handler = nullptr;
        if (here) {
            h(boost::system::error_code{});
            return;
        }
        asio::post(wake.get_executor(), [h = std::move(h)]() mutable { h(boost::system::error_code{}); });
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

// One WebSocket connection and its watch: a write that makes no progress for the write
// time-out, and a closing handshake the stream began on its own (after a protocol error or
// the server's close frame) that the server does not finish within the close time-out, end it.
template <class Ws>
struct Link : LinkControl, std::enable_shared_from_this<Link<Ws>> {
    Link(const asio::any_io_executor& ex, std::shared_ptr<Ws> w, const TunnelOptions& o)
        : ws(std::move(w)), inbox(ex), watchdog(ex), closing(ex), write_timeout(o.write_timeout),
          close_timeout(o.close_timeout) {}

    std::shared_ptr<Ws> ws;
    Inbox inbox;
    asio::steady_timer watchdog;
    asio::steady_timer closing;
    std::chrono::milliseconds write_timeout;
    std::chrono::milliseconds close_timeout;
    bool open = false;     // the opening handshake is done
    bool writing = false;  // a frame of the loop is being written
    Clock::time_point write_start{};
    bool stalled = false;         // ended by the write time-out
    bool close_timed_out = false;  // ended by the close time-out
    bool server_closed = false;   // the server's close frame came
    bool stopped = false;         // stopped by a command or disconnect
    bool ended = false;

    TunnelTcp& tcp() { return beast::get_lowest_layer(*ws); }
    void close_socket() {
        boost::system::error_code ec;
        tcp().socket().close(ec);
    }
    // Closes with a reset: what waits to be sent is dropped, not left to a peer that does not read.
    void drop_socket() {
        boost::system::error_code ec;
        tcp().socket().set_option(asio::socket_base::linger(true, 0), ec);
        close_socket();
    }
    void stop_now() override {
        if (stopped || ended) return;
        stopped = true;
        inbox.push({Input::command, {}, {}});
        if (!open || !ws->is_open()) {
            drop_socket();
            return;
        }
        if (writing) {
            // A frame is on its way: the close frame follows it if it is out within the grace,
            // else a peer that does not read gets the reset.
            close_after_write_ = true;
            closing.expires_after(std::min(close_timeout, kWriteGrace));
            closing.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
                auto self = weak.lock();
                if (ec || !self || !self->close_after_write_) return;
                self->close_after_write_ = false;
                self->drop_socket();
            });
            return;
        }
        send_close_frame();
    }
    // The close frame goes out, and the socket closes once it is written (or the close time-out
    // has passed); the server's answer is not awaited.
    void send_close_frame() {
        close_frame_pending_ = true;
        ws->async_close(websocket::close_reason{}, asio::detached);
        if (!tcp().socket().is_open()) return;
        closing.expires_after(close_timeout);
        closing.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->drop_socket();
        });
    }
    // The loop is done: the reader and the watches end, the socket closes (a close frame on its
    // way is let out first).
    void finish() {
        ended = true;
        inbox.stopped = true;
        inbox.items.clear();
        inbox.room.cancel();
        inbox.wake.cancel();
        watchdog.cancel();
        if (!close_frame_pending_ && !close_after_write_) {
            closing.cancel();
            close_socket();
        }
    }
    // After each frame of the loop, once its write has completed.
    void frame_written(bool ok) {
        if (!close_after_write_) return;
        close_after_write_ = false;
        if (ok && ws->is_open() && tcp().socket().is_open())
            send_close_frame();
        else
            drop_socket();
    }
    // After each write of the socket.
    void after_write() {
        if (close_frame_pending_) {
            close_frame_pending_ = false;
            closing.cancel();
            close_socket();
            return;
        }
        if (!open || stopped || ended || ws->is_open() || closing_started_) return;
        closing_started_ = true;
        closing.expires_after(close_timeout);
        closing.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended) return;
            self->close_timed_out = true;
            self->drop_socket();
        });
    }

private:
    // How long a stop waits for a frame on its way before the close frame.
    static constexpr std::chrono::milliseconds kWriteGrace{200};
    bool closing_started_ = false;
    bool close_frame_pending_ = false;
    bool close_after_write_ = false;  // a stop waits for the frame on its way
};

// The idle timer's wait: hands the parked loop timed_out once it has waited `idle`, else
// waits for the rest.
template <class Ws>
void arm_idle(Link<Ws>& link, std::shared_ptr<Parked> p, Clock::time_point at, std::chrono::milliseconds idle) {
    link.inbox.wake.expires_at(at);
    link.inbox.wake.async_wait(
        [weak = link.weak_from_this(), p = std::move(p), idle](boost::system::error_code ec) mutable {
            auto l = weak.lock();
            if (ec || !l || l->ended) return;
            const auto now = Clock::now();
            if (p->handler && now >= p->since + idle) {
                auto h = std::move(p->handler);
                p->handler = nullptr;
                l->inbox.parked.reset();  // the loop's next park arms afresh
                h(asio::error::timed_out);
                return;
            }
            const auto from = p->handler ? p->since : now;
            arm_idle(*l, std::move(p), from + idle, idle);
        });
}

// Parks the loop until an input comes (no error) or `idle` passes (timed_out). A plain
// struct: an initiation with captures made inside a coroutine's co_await is destroyed twice
// by GCC 12.
template <class Ws>
struct ParkLoop {
    Link<Ws>* link;
    std::chrono::milliseconds idle;
    template <class Handler>
    void operator()(Handler&& handler) const {
        auto p = link->inbox.parked.lock();
        const auto now = Clock::now();
        if (!p) {
            p = std::make_shared<Parked>();
            link->inbox.parked = p;
            arm_idle(*link, p, now + idle, idle);
        }
        p->since = now;
        p->handler = [h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); };
    }
};

template <class Ws>
asio::awaitable<boost::system::error_code> park(Link<Ws>& link, std::chrono::milliseconds idle) {
    auto [ec] = co_await asio::async_initiate<decltype(tuple_awaitable), void(boost::system::error_code)>(
        ParkLoop<Ws>{&link, idle}, tuple_awaitable);
    co_return ec;
}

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
void start_reader(const asio::any_io_executor& ex, std::shared_ptr<Link<Ws>> link) {
    spawn_task(
        ex,
        [link]() -> asio::awaitable<void> {
            auto& inbox = link->inbox;
            for (;;) {
                while (inbox.has_message() && !inbox.stopped) {
                    inbox.room.expires_at(asio::steady_timer::time_point::max());
                    (void)co_await inbox.room.async_wait(tuple_awaitable);
                }
                if (inbox.stopped) co_return;
                beast::flat_buffer buffer;
                auto [ec, n] = co_await link->ws->async_read(buffer, tuple_awaitable);
                if (!ec) {
                    inbox.push(link->ws->got_text() ? Input{Input::text, std::move(buffer), {}}
                                                    : Input{Input::binary, {}, {}},
                               true);
                    continue;
                }
                if (ec == websocket::error::closed || link->server_closed)
                    inbox.push({Input::closed, {}, {}});
                else if (link->close_timed_out)
                    inbox.push({Input::read_error, {}, "the closing handshake timed out"});
                else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                    inbox.push({Input::end, {}, {}});
                else
                    inbox.push({Input::read_error, {}, ec.message()});
                co_return;
            }
        },
        log(), "Tunnel reader");
}

// A command (or the channel's end) stops the connection.
template <class Ws>
void start_command_watch(const asio::any_io_executor& ex, std::weak_ptr<Link<Ws>> link,
                         Receiver<TunnelCommand> commands) {
    spawn_task(
        ex,
        [link, rx = std::move(commands)]() mutable -> asio::awaitable<void> {
            try {
                (void)co_await rx.recv();
            } catch (...) {
            }
            if (auto l = link.lock()) l->stop_now();
        },
        log(), "Tunnel command watch");
}

// Ends the connection when a write of the loop makes no progress for the write time-out. The
// watch looks at least once per time-out, and at a write's due time while it lasts, so a write
// never needs to wake it.
template <class Ws>
void start_write_watch(const asio::any_io_executor& ex, std::shared_ptr<Link<Ws>> link) {
    spawn_task(
        ex,
        [link]() -> asio::awaitable<void> {
            while (!link->ended) {
                const auto now = Clock::now();
                auto next = now + link->write_timeout;
                if (link->writing) {
                    const auto due = std::max(link->write_start, link->tcp().rate_policy().last) + link->write_timeout;
                    if (now >= due) {
                        link->stalled = true;
                        link->drop_socket();
                        co_return;
                    }
                    next = due;
                }
                link->watchdog.expires_at(next);
                (void)co_await link->watchdog.async_wait(tuple_awaitable);
            }
        },
        log(), "Tunnel write watch");
}

// A write's handler that goes on with the current thread's work: when the socket takes the
// frame at once, its completion runs on this thread after the current handler instead of
// waking another thread of the pool.
template <class Handler>
struct Continuing {
    Handler handler;
    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(handler);
    }
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

// Starts the write of one message, then runs `started` (a plain struct: see ParkLoop).
template <class Ws>
struct StartWrite {
    Ws* ws;
    asio::const_buffer data;
    const std::function<void()>* started;
    template <class Handler>
    void operator()(Handler&& handler) const {
        ws->async_write(data, Continuing<std::decay_t<Handler>>{std::forward<Handler>(handler)});
        if (started && *started) (*started)();
    }
};

// Writes one text frame; the error is the WebSocket client's text. `started` runs once the
// write has begun: a frame the socket takes at once is out by then.
template <class Ws>
asio::awaitable<Result<void>> write_text(Link<Ws>& link, std::string text, std::function<void()> started = {}) {
    link.writing = true;
    link.write_start = Clock::now();
    link.ws->text(true);
    auto [ec, n] = co_await asio::async_initiate<decltype(tuple_awaitable), void(boost::system::error_code, std::size_t)>(
        StartWrite<Ws>{link.ws.get(), asio::buffer(text), &started}, tuple_awaitable);
    link.writing = false;
    link.frame_written(!ec && !link.stalled);
    if (link.stalled) co_return fail("write timed out");
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

// Quiet for the idle interval: the keep-alive ping, then the pong check. An error ends the
// connection.
template <class Ws>
asio::awaitable<Result<void>> keep_alive(Shared& s, Link<Ws>& link, Clock::time_point last_pong) {
    const auto since = Clock::now() - last_pong;
    log().debug("Sending ping to server (last_pong was {}s ago)",
                std::chrono::duration_cast<std::chrono::seconds>(since).count());
    std::string ping_text = write_message(tunnel_message::Ping{epoch_ms()});
    if (auto w = co_await write_text(link, std::move(ping_text)); !w) {
        log().warn("Failed to send ping: {}", w.error().message);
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
asio::awaitable<Result<void>> answer_request(Shared& s, Link<Ws>& link, tunnel_message::Request& req) {
    const auto& cfg = s.config;
    auto fwd = co_await forward_with_accounting(s.http, cfg.tunnel_id, cfg.local_host, cfg.local_port, req.method,
                                                req.path, std::move(req.headers), std::move(req.body));
    const std::size_t size = fwd.response.body ? fwd.response.body->size() : 0;
    const TunnelMessage resp = tunnel_message::Response{std::move(req.request_id), fwd.response.status,
                                                        std::move(fwd.response.headers), std::move(fwd.response.body)};
    std::string resp_text = co_await off_pool(size, [&] { return write_message(resp); });
    // The entry is handed over once the answer's write has begun: the hand-over wakes the
    // events' reader, another thread of the pool, which would otherwise run beside the answer.
    TunnelEvent entry = tunnel_event::TrafficEntry{std::move(fwd.entry)};
    bool handed = false;
    auto written = co_await write_text(link, std::move(resp_text), [&] {
        if (log().should_log(spdlog::level::info))
            log().info("Emitting traffic entry for request {} {}", log_safe(req.method), log_safe(req.path));
        handed = s.offer(entry);
    });
    if (!handed)
        if (auto sent = co_await s.deliver(std::move(entry)); !sent)
            log().error("Failed to send traffic event: {}", sent.error().message);
    co_return written;
}

// One message of the server; an error ends the connection.
template <class Ws>
asio::awaitable<Result<void>> handle_message(Shared& s, Link<Ws>& link, TunnelMessage& msg,
                                             Clock::time_point& last_pong) {
    if (auto* req = std::get_if<tunnel_message::Request>(&msg)) {
        co_return co_await answer_request(s, link, *req);
    } else if (auto* ping = std::get_if<tunnel_message::Ping>(&msg)) {
        std::string pong = write_message(tunnel_message::Pong{ping->timestamp});
        co_return co_await write_text(link, std::move(pong));
    } else if (std::holds_alternative<tunnel_message::Pong>(msg)) {
        log().debug("Received pong from server");
        last_pong = Clock::now();
    } else if (auto* conn = std::get_if<tunnel_message::Connected>(&msg)) {
        last_pong = Clock::now();
        co_await s.step(Step::connected, conn->public_url);
        log().info("Tunnel connected");
    } else if (auto* err = std::get_if<tunnel_message::Error>(&msg)) {
        log().error("Server error: {}", log_safe(err->message));
        co_await s.step(Step::server_error, err->message);
    }
    co_return Result<void>{};
}

// Runs on one open WebSocket until it ends; the error is the reason it ended badly.
template <class Ws>
asio::awaitable<Result<void>> handle_connection(std::shared_ptr<Shared> s, std::shared_ptr<Link<Ws>> link,
                                                Receiver<TunnelCommand> commands) {
    auto ex = co_await asio::this_coro::executor;
    auto& inbox = link->inbox;
    link->open = true;
    std::weak_ptr<Link<Ws>> weak = link;
    link->ws->control_callback([weak](websocket::frame_type kind, std::string_view) {
        auto l = weak.lock();
        if (!l) return;
        if (kind == websocket::frame_type::close)
            l->server_closed = true;
        else
            l->inbox.push({Input::control, {}, {}});
    });
    link->tcp().rate_policy().after_write = [weak] {
        if (auto l = weak.lock()) l->after_write();
    };
    start_reader(ex, link);
    start_command_watch(ex, weak, std::move(commands));
    start_write_watch(ex, link);
    auto end = [&](Result<void> r) {
        link->finish();
        return r;
    };

    auto last_pong = Clock::now();
    for (;;) {
        if (link->stopped) co_return end({});
        if (inbox.items.empty()) {
            const auto ec = co_await park(*link, s->options.idle_interval);
            if (link->stopped) co_return end({});
            if (inbox.items.empty()) {
                if (ec != asio::error::timed_out) continue;
                if (auto alive = co_await keep_alive(*s, *link, last_pong); !alive)
                    co_return end(link->stopped ? Result<void>{} : alive);
                continue;
            }
        }
        Input in = std::move(*inbox.pop());
        switch (in.kind) {
            case Input::binary:
            case Input::control: continue;
            case Input::command: co_return end({});
            case Input::end: co_return end({});
            case Input::closed: log().info("WebSocket closed by server"); co_return end({});
            case Input::read_error: co_return end(fail("WebSocket error: " + in.error));
            case Input::text: break;
        }

        const std::string_view text(static_cast<const char*>(in.message.data().data()), in.message.size());
        auto msg = co_await off_pool(text.size(), [&] { return read_message(text); });
        in.message.clear();
        in.message.shrink_to_fit();
        if (link->stopped) co_return end({});
        if (!msg) {
            log().warn("Failed to parse message: {}", log_safe(msg.error().message));
            continue;
        }
        if (auto outcome = co_await handle_message(*s, *link, *msg, last_pong); !outcome)
            co_return end(link->stopped ? Result<void>{} : outcome);
    }
}

// Opens the WebSocket; a failure is the WebSocket client's error text.
template <class Ws>
asio::awaitable<Result<void>> open_socket(std::shared_ptr<Shared> s, Link<Ws>& link, const Address& a) {
    auto& ws = *link.ws;
    boost::system::error_code ec;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto& tcp_layer = link.tcp();
    tcp_layer.expires_after(s->options.open_timeout);
    tcp::resolver::results_type endpoints;
    std::tie(ec, endpoints) = co_await resolver.async_resolve(a.host, a.port, tuple_awaitable);
    if (link.stopped) co_return fail("stopped");
    if (ec) co_return fail(ec.message());
    std::tie(ec, std::ignore) = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (link.stopped) {
        link.close_socket();
        co_return fail("stopped");
    }
    if (ec) co_return fail(ec.message());
    boost::system::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);  // a frame goes out as it is written
    if constexpr (std::is_same_v<Ws, SecureWs>) {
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
template <class Ws, class... Args>
asio::awaitable<Result<Result<void>>> run_link(std::shared_ptr<Shared> s, std::shared_ptr<TaskLink> task,
                                               Receiver<TunnelCommand> commands, const Address& a, Args&... args) {
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<Link<Ws>>(ex, std::make_shared<Ws>(ex, args...), s->options);
    task->control = link;
    if (task->stop_requested) link->stop_now();
    if (auto r = co_await open_socket(s, *link, a); !r) {
        link->finish();
        co_return std::unexpected(r.error());
    }
    co_return co_await handle_connection(s, link, std::move(commands));
}

asio::awaitable<Result<Result<void>>> open_and_run(std::shared_ptr<Shared> s, std::shared_ptr<TaskLink> task,
                                                   Receiver<TunnelCommand> commands, const std::string& address) {
    auto parsed = parse_address(address);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (parsed->secure) co_return co_await run_link<SecureWs>(s, task, std::move(commands), *parsed, *s->tls);
    co_return co_await run_link<PlainWs>(s, task, std::move(commands), *parsed);
}

asio::awaitable<void> run_tunnel_loop(std::shared_ptr<Shared> s, std::shared_ptr<TaskLink> task,
                                      Receiver<TunnelCommand> commands) {
    if (commands.try_recv() || task->stop_requested) {
        log().info("Tunnel disconnect requested");
        co_await s->step(Step::stopped);
        co_return;
    }
    co_await s->step(Step::connecting);
    const std::string address = s->config.ws_url + "?subdomain=" + s->config.subdomain;
    log().info("Connecting to tunnel: {}", log_safe(address));

    auto result = co_await open_and_run(s, task, std::move(commands), address);
    if (!result) {
        // An open cut short by disconnect is no failure.
        if (!task->stop_requested) {
            log().error("Failed to connect: {}", log_safe(result.error().message));
            co_await s->step(Step::connect_failed, result.error().message);
        }
    } else if (!*result) {
        log().warn("Connection error: {}", log_safe(result->error().message));
        co_await s->step(Step::connection_lost, result->error().message);
    }
    co_await s->step(Step::closed);
}

asio::awaitable<void> stop_on_strand(std::shared_ptr<TaskLink> task) {
    task->stop_requested = true;
    if (task->control) task->control->stop_now();
    co_return;
}

// Stops a connection task's socket at once, on its strand. (A named coroutine, not a lambda
// with captures: GCC 12 destroys such a lambda twice when it is spawned inside co_await.)
asio::awaitable<void> stop_task(std::shared_ptr<TaskLink> task) {
    auto strand = task->strand;
    co_await asio::co_spawn(strand, stop_on_strand(std::move(task)), asio::use_awaitable);
}

// The body of a connection task; at its end the task's sender goes (a later task's stays).
asio::awaitable<void> connection_task(std::shared_ptr<Shared> s, std::shared_ptr<TaskLink> task,
                                      Receiver<TunnelCommand> commands) {
    try {
        co_await run_tunnel_loop(s, task, std::move(commands));
    } catch (const std::exception& e) {
        log().error("Connection task failed: {}", log_safe(e.what()));
    }
    task->control.reset();
    auto g = co_await s->command_sender.write();
    if (g->has_value() && (*g)->link == task) g->reset();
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
    auto task = std::make_shared<TaskLink>(asio::make_strand(s_->executor));
    {
        auto g = co_await s_->command_sender.write();
        *g = RunningTask{std::move(tx), task};
    }
    spawn_task(task->strand, connection_task(s_, task, std::move(rx)), log(), "Tunnel connection");
}

asio::awaitable<void> TunnelClient::disconnect() {
    std::shared_ptr<TaskLink> task;
    {
        auto g = co_await s_->command_sender.write();
        if (g->has_value()) {
            RunningTask running = std::move(**g);
            g->reset();
            task = std::move(running.link);
            (void)co_await running.sender.send(TunnelCommand::Disconnect);
        }
    }
    // Whatever the task waits on, its socket closes now.
    if (task) co_await stop_task(std::move(task));
    co_await s_->step(Step::user_disconnected);
}

asio::awaitable<ReplayResponse> TunnelClient::replay_request(std::string method, std::string path, HeaderMap headers,
                                                             std::optional<std::string> body) {
    log().info("Replaying request directly to local target: {} {}", log_safe(method), log_safe(path));
    const auto& cfg = s_->config;
    auto fwd = co_await forward_with_accounting(s_->http, cfg.tunnel_id, cfg.local_host, cfg.local_port, method, path,
                                                std::move(headers), std::move(body));
    log().info("Emitting replay traffic entry for request {} {}", log_safe(method), log_safe(path));
    ReplayResponse out{fwd.response.status, fwd.response.headers, fwd.response.body, fwd.entry.duration_ms.value_or(0)};
    if (auto sent = co_await s_->traffic(std::move(fwd.entry)); !sent)
        log().error("Failed to send replay traffic event: {}", sent.error().message);
    co_return out;
}

asio::awaitable<TunnelState> TunnelClient::state() const {
    auto g = co_await s_->status.read();
    co_return g->state;
}

asio::awaitable<std::optional<std::string>> TunnelClient::public_url() const {
    auto g = co_await s_->status.read();
    co_return g->public_url;
}

const TunnelConfig& TunnelClient::config() const { return s_->config; }

}  // namespace pw
