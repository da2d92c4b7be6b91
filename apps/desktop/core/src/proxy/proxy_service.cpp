#include "proxy/proxy_service.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "proxy/proxy_loop_tls.hpp"
#include "proxy/proxy_sni.hpp"
#include "proxy/proxy_socket.hpp"
#include "support/awaitable.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/spawn.hpp"

namespace pw {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

spdlog::logger& log() {
    static spdlog::logger& l = logger(log_targets::kProxyService);
    return l;
}

template <class F>
void spawn_guarded(const asio::any_io_executor& ex, F f) {
    spawn_task(ex, std::move(f), log(), "Proxy task");
}

asio::awaitable<void> http_connection(tcp::socket sock, RoutesHandle routes, std::shared_ptr<const ProxyConfig> cfg,
                                      std::shared_ptr<const OwnPorts> own, ConnectionLoops::Served) {
    auto r = co_await serve_http_connection(sock, std::move(routes), false, *cfg, *own);
    if (!r) log().debug("HTTP connection error: {}", r.error().message);
}

asio::awaitable<void> https_connection(tcp::socket sock, RoutesHandle routes, TlsConfigsHandle tls,
                                       std::shared_ptr<const ProxyConfig> cfg, std::shared_ptr<const OwnPorts> own,
                                       ConnectionLoops::Served) {
    auto r = co_await handle_https_connection(std::move(sock), std::move(routes), std::move(tls), *cfg, *own);
    if (!r) log().debug("HTTPS connection error: {}", r.error().message);
}

// What a listener hands each connection.
struct ListenerShare {
    bool tls = false;
    RoutesHandle routes;
    TlsConfigsHandle tls_configs;
    std::shared_ptr<const ProxyConfig> cfg;
    std::shared_ptr<const OwnPorts> own_ports;
};

// Connections taken in one go before the loop's other work gets its turn. A new connection's
// handshake is the costliest step a loop runs, so the requests of the connections already on
// a loop come first: one per pass kept here (the next waits in the backlog, not half-served),
// and, where some loops do not accept, a few per pass handed to them.
constexpr int kAcceptBurst = 4;

// Loops that accept on each listening socket.
constexpr std::size_t kAcceptingLoops = 2;

// Accepts on loop `here` for as long as the loop runs: each waiting connection (accept4, made
// non-blocking) goes to the loop `reserve` names and stays there.
asio::awaitable<void> accept_connections(tcp::acceptor acceptor, ConnectionLoops& loops, std::size_t here,
                                         ListenerShare share) {
    const char* kind = share.tls ? "HTTPS" : "HTTP";
    const int burst = loops.size() <= kAcceptingLoops ? 1 : kAcceptBurst;  // 1 where every loop accepts
    error_code lec;
    const tcp protocol = acceptor.local_endpoint(lec).protocol();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool drained = true;
    for (;;) {
        if (drained) {
            // Edge-triggered: a wait starts only once the queue was found empty.
            auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
            if (wec == asio::error::operation_aborted) co_return;
        } else {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        drained = false;
        for (int i = 0; i < burst && !drained; ++i) {
            std::size_t to = here;
            ConnectionLoops::Served served = loops.reserve(here, to);
            tcp::socket sock(loops.at(to));
            const error_code ec = accept_nonblocking(acceptor.native_handle(), protocol, sock);
            if (ec == asio::error::would_block) {
                drained = true;
                break;
            }
            if (ec == asio::error::connection_aborted) continue;  // gone before it was taken
            if (ec) {
                // Out of descriptors: transient, so log, pause and go on.
                log().error("{} proxy error: {}", kind, ec.message());
                pause.expires_after(share.cfg->accept_retry_delay);
                co_await pause.async_wait(tuple_awaitable);
                break;
            }
            // Small answers must not wait for Nagle.
            error_code nd_ec;
            sock.set_option(asio::ip::tcp::no_delay(true), nd_ec);
            auto conn_ex = sock.get_executor();
            if (share.tls)
                spawn_guarded(conn_ex, https_connection(std::move(sock), share.routes, share.tls_configs, share.cfg,
                                                        share.own_ports, std::move(served)));
            else
                spawn_guarded(conn_ex, http_connection(std::move(sock), share.routes, share.cfg, share.own_ports,
                                                       std::move(served)));
            if (to == here) break;
        }
    }
}

asio::awaitable<void> watcher_task(std::shared_ptr<ProxyService> s) { co_await s->watch_routes_file(); }

asio::awaitable<void> listener_task(std::shared_ptr<ProxyService> s, bool tls) {
    Result<void> r;
    if (tls)
        r = co_await s->run_https_proxy();
    else
        r = co_await s->run_http_proxy();
    if (!r) log().error("{} proxy error: {}", tls ? "HTTPS" : "HTTP", r.error().message);
}

// Raises the soft open-file limit to the hard one (connections are many and long-lived).
void raise_open_file_limit() {
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

std::optional<RoutesFileStamp> routes_file_stamp(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return RoutesFileStamp{
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::uint64_t>(st.st_ino),
    };
}

static_assert(kMaxLoopTlsContexts >= kMaxConnectionLoops, "each loop has a TLS library context of its own");

unsigned connection_thread_count(unsigned configured) {
    if (configured != 0) return configured;
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    const int loops = n <= 4 ? n : n / 2 + 2;
    return static_cast<unsigned>(std::clamp(loops, 1, kMaxConnectionLoops));
}

ConnectionLoops::ConnectionLoops(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
    try {
        for (std::size_t i = 0; i < loops_.size(); ++i)
            threads_.emplace_back([loop = loops_[i].get(), i] {
                enter_loop_tls_context(i);
                enter_connection_loop(&loop->served);
                auto work = asio::make_work_guard(loop->io);
                loop->io.run();  // the tasks on it are guarded: nothing escapes
            });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

ConnectionLoops::~ConnectionLoops() {
    for (auto& loop : loops_) loop->io.stop();
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // destroyed from a task of its own loop: a thread cannot join itself
        else
            t.join();
    }
}

ConnectionLoops::Served ConnectionLoops::reserve(std::size_t here, std::size_t& to) {
    for (;;) {
        std::size_t best = here;
        int least = loops_[here]->served.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            const int n = loops_[i]->served.load(std::memory_order_relaxed);
            if (n < least) {
                least = n;
                best = i;
            }
        }
        // Taken only if no other loop counted a connection there since it was read.
        if (loops_[best]->served.compare_exchange_weak(least, least + 1, std::memory_order_relaxed)) {
            to = best;
            return Served(&loops_[best]->served);
        }
    }
}

ConnectionLoops::Served::Served(Served&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}

ConnectionLoops::Served::~Served() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

ProxyService::ProxyService(asio::any_io_executor ex, ProxyConfig cfg)
    : routes(std::make_shared<SharedRoutes>()),
      tls_configs(std::make_shared<RwLock<TlsConfigCache>>()),
      ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      own_ports_(std::make_shared<OwnPorts>(cfg_.forwarded_ports)) {}

std::shared_ptr<ProxyService> ProxyService::create(asio::any_io_executor ex, ProxyConfig cfg) {
    return std::shared_ptr<ProxyService>(new ProxyService(std::move(ex), std::move(cfg)));
}

asio::awaitable<void> ProxyService::start(std::shared_ptr<ProxyService> self) {
    // OpenSSL 3 sets up its default provider once per process; a second call is harmless.
    OPENSSL_init_ssl(0, nullptr);
    raise_open_file_limit();
    if (!self->loops_)
        self->loops_ = std::make_unique<ConnectionLoops>(connection_thread_count(self->cfg_.connection_threads));
    co_await self->load_routes_from_file();
    spawn_guarded(self->ex_, watcher_task(self));
    spawn_guarded(self->ex_, listener_task(self, false));
    spawn_guarded(self->ex_, listener_task(self, true));
    log().info("Proxy service started on ports {} (HTTP) and {} (HTTPS)", self->cfg_.http_port, self->cfg_.https_port);
    std::fputs(fmt::format("Proxy service started on ports {} (HTTP) and {} (HTTPS)\n", self->cfg_.http_port,
                           self->cfg_.https_port)
                   .c_str(),
               stdout);
    std::fflush(stdout);
}

asio::awaitable<void> ProxyService::load_routes_from_file() {
    auto read = read_routes_file(cfg_.routes_path);
    if (read.state != RoutesReadState::ok) co_return;
    const std::size_t n = routes->replace(parse_routes(read.text));
    log().info("Loaded {} routes from file", n);
}

asio::awaitable<void> ProxyService::watch_routes_file() {
    auto remembered = routes_file_stamp(cfg_.routes_path);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto now = routes_file_stamp(cfg_.routes_path);
        if (now != remembered) {
            co_await load_routes_from_file();
            remembered = now;
        }
        timer.expires_after(cfg_.watch_interval);
        co_await timer.async_wait(tuple_awaitable);
    }
}

asio::awaitable<Result<void>> ProxyService::run_http_proxy() { co_return co_await run_listener(cfg_.http_port, false, 0); }

asio::awaitable<Result<void>> ProxyService::run_https_proxy() {
    co_return co_await run_listener(cfg_.https_port, true, loops_ ? 1 % loops_->size() : 0);
}

asio::awaitable<Result<void>> ProxyService::run_listener(std::uint16_t port, bool tls, std::size_t loop) {
    if (!loops_) co_return fail("the proxy is not started");
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    // The acceptor belongs to the loop that accepts: connections it keeps need no hand-over.
    tcp::acceptor acceptor(loops_->at(loop));
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) co_return fail(ec.message());
    const auto bound = acceptor.local_endpoint(ec);
    (tls ? https_bound_ : http_bound_).store(bound.port());
    own_ports_->add(bound.port());
    log().info("{} proxy listening on {}:{}", tls ? "HTTPS" : "HTTP", bound.address().to_string(), bound.port());
    ListenerShare share{tls, routes, tls_configs, std::make_shared<const ProxyConfig>(cfg_), own_ports_};
    // A few loops accept, each from its own descriptor of the one listening socket: the one
    // free first takes the next connection, so no single accepting thread is in the way of new
    // connections when the processors are busy. Each hands it to the loop serving the fewest.
    // More would all wake for each connection and queue on the socket's lock.
    const std::size_t accepting = std::min(loops_->size(), kAcceptingLoops);
    for (std::size_t k = 1; k < accepting; ++k) {
        const std::size_t i = (loop + k) % loops_->size();
        const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;  // that loop only serves
        tcp::acceptor other(loops_->at(i));
        other.assign(ep.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        spawn_guarded(loops_->at(i).get_executor(), accept_connections(std::move(other), *loops_, i, share));
    }
    spawn_guarded(loops_->at(loop).get_executor(),
                  accept_connections(std::move(acceptor), *loops_, loop, std::move(share)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_https_connection(tcp::socket sock, RoutesHandle routes,
                                                      TlsConfigsHandle tls_configs, const ProxyConfig& cfg,
                                                      const OwnPorts& own_ports) {
    auto ex = co_await asio::this_coro::executor;
    // The first record is read whole (hellos with post-quantum key shares are larger than one
    // segment), bounded in size and time, into the buffer the handshake then starts from.
    TlsConn tls(std::move(sock));
    {
        Deadline dl(ex);
        dl.arm(tls.socket(), cfg.tls_hello_timeout);
        for (;;) {
            const auto have = tls.received();
            if (!have.empty()) {
                const std::size_t want = tls_first_record_size(have);
                if (want == 0 || have.size() >= want) break;
            }
            auto [ec, n] = co_await tls.receive();
            if (ec == asio::error::eof || dl.expired()) break;  // what came so far is looked at
            if (ec) co_return fail(ec.message());
        }
        dl.disarm();
    }

    auto name = extract_sni(tls.received());
    if (!name) {
        log().debug("No SNI found");
        co_return Result<void>{};
    }
    if (log().should_log(spdlog::level::debug)) log().debug("HTTPS request for: {}", log_safe(*name));
    // Routed names are stored domains: their folders are never trimmed.
    auto is_routed = [routes](std::string_view candidate) {
        return routes->blocking_read()->contains(std::string(candidate));
    };
    TlsConfig conf = co_await get_tls_config(*name, tls_configs, cfg, is_routed);
    if (!conf) {
        log().warn("No certificate for: {}", log_safe(*name));
        co_return Result<void>{};
    }

    if (!tls.start(loop_context(conf->native_handle()))) co_return fail("TLS connection could not be set up");
    Deadline dl(ex);
    dl.arm(tls.socket(), cfg.tls_handshake_timeout);
    const error_code hec = co_await tls.handshake();
    dl.disarm();
    if (hec) co_return fail(hec.message());
    auto served = co_await serve_http_connection(tls, std::move(routes), true, cfg, own_ports);
    // close_notify (unless the last answer took it along) and a ticket still waiting, briefly:
    // the peer may be gone already.
    dl.arm(tls.socket(), std::chrono::seconds(1));
    co_await tls.shutdown();
    dl.disarm();
    co_return served;
}

}  // namespace pw
