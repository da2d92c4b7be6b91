/*
 * Runs the proxy under test between a temporary routes file and scripted servers, and parses the
 * raw answers it gives. The harness starts the proxy on its own thread pool; tests replace the
 * routes file and wait for the proxy's table to follow. A scripted upstream accepts connections on
 * one thread and hands each to a worker that runs the test's script, with a mutex guarding the
 * recorded requests and the worker list. Both fixtures join their threads on destruction, so what
 * a script refers to must live until then.
 */
#include "testing/proxy_fixture.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/eventually.hpp"
#include "testing/loopback.hpp"


namespace pw::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProxyHarness::ProxyHarness(const std::function<void(ProxyConfig&)>& tune, bool start_now) {
    cfg.http_port = 0;
    cfg.https_port = 0;
    cfg.routes_path = dir.path() / "routes";
    cfg.mirror_dir = dir.path() / "mirror";
    cfg.watch_interval = 50ms;
    cfg.connect_timeout = 2s;
    // Runs after the defaults, so a test can override any of them, and before `start`, which
    // passes the configuration to the proxy.
    if (tune) tune(cfg);
    if (start_now) start();
}

ProxyHarness::~ProxyHarness() { stop(); }

void ProxyHarness::start() {
    proxy = ProxyService::create(ioc.get_executor(), cfg);
    boost::asio::co_spawn(ioc, ProxyService::start(proxy), boost::asio::detached);
    for (int i = 0; i < 3; ++i)
        threads_.emplace_back([this] {
            // The guard keeps run() from returning while the context has nothing to do; ioc.stop()
            // ends it in spite of the guard.
            auto guard = boost::asio::make_work_guard(ioc);
            ioc.run();
        });
    // The ports are 0 until the proxy has bound them, so this wait lets the caller use http_port()
    // and https_port() straight after.
    eventually([&] { return proxy->http_port() != 0 && proxy->https_port() != 0; }, 10s);
}

void ProxyHarness::stop() {
    // The destructor calls this again after an explicit stop, and joining a thread twice would
    // throw.
    if (stopped_) return;
    stopped_ = true;
    ioc.stop();
    for (auto& t : threads_) t.join();
}

std::uint16_t ProxyHarness::http_port() const { return proxy->http_port(); }
std::uint16_t ProxyHarness::https_port() const { return proxy->https_port(); }

void ProxyHarness::set_routes(const std::string& text) {
    auto tmp = cfg.routes_path;
    tmp += ".new";
    // The temporary stream is flushed and closed at the end of this statement, before the rename.
    // Renaming within one directory replaces the file in one step, so the proxy cannot read a
    // half-written one. The proxy picks the change up later, which wait_route can wait for.
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, cfg.routes_path);
}

bool ProxyHarness::wait_route(const std::string& name, std::optional<std::uint16_t> port,
                              std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            auto g = proxy->routes->blocking_read();
            auto it = g->find(name);
            // Stays empty when the name is missing, so comparing with a `port` of nullopt is true
            // exactly when the route is absent.
            std::optional<std::uint16_t> now;
            if (it != g->end()) now = it->second;
            return now == port;
        },
        limit);
}

ScriptedUpstream::ScriptedUpstream(Script script, bool ipv6) : script_(std::move(script)) {
    for (int attempt = 0;; ++attempt) {
        listen_fd_ = listen_loopback(ipv6 ? Loopback::v6 : Loopback::v4, 128);
        if (listen_fd_ < 0)
            throw std::runtime_error(std::string(ipv6 ? "listen ::1: " : "listen: ") + std::strerror(errno));
        port_ = bound_port(listen_fd_);
        if (!ipv6) break;
        // The proxy tries 127.0.0.1 first: the port is held there too (bound, refusing), so a
        // listener of another test cannot take it and answer in this one's place.
        v4_holder_ = loopback_socket(Loopback::v4);
        if (v4_holder_ >= 0 && bind_loopback(v4_holder_, Loopback::v4, port_)) break;
        // Saved at once, since the close calls below may overwrite errno. Both sockets are given
        // up and a new port is tried, up to 21 attempts in all.
        const int err = errno;
        if (v4_holder_ >= 0) ::close(v4_holder_);
        v4_holder_ = -1;
        ::close(listen_fd_);
        if (attempt == 20) throw std::runtime_error(std::string("hold 127.0.0.1: ") + std::strerror(err));
    }
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The short time-out lets the loop look at `stop_` about every 50 ms, as the
            // destructor does not wake the poll.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            // Bounds each receive to 10 s, so a script waiting for a silent peer does not hold up
            // the join in the destructor for good.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::lock_guard lock(mu_);
            // Scripts of several connections can run at the same time on the one `script_` object,
            // so state they share needs its own locking. The worker closes `fd` after the script,
            // which must not close it itself. An exception leaving the thread would terminate the
            // program, so it ends only this connection.
            workers_.emplace_back([this, fd] {
                try {
                    script_(fd, *this);
                } catch (...) {
                }
                ::close(fd);
            });
        }
    });
}

ScriptedUpstream::~ScriptedUpstream() {
    stop_ = true;
    // Joined first, so that no worker can be added once the list is taken below.
    acceptor_.join();
    ::close(listen_fd_);
    if (v4_holder_ >= 0) ::close(v4_holder_);
    std::vector<std::thread> ws;
    {
        std::lock_guard lock(mu_);
        // The workers are joined without the lock, because a script in read_request needs `mu_` to
        // finish.
        ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
}

std::vector<std::string> ScriptedUpstream::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string ScriptedUpstream::read_request(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A connection that ends or times out before the blank line yields an empty string and
        // records nothing.
        if (n <= 0) return {};
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    {
        std::string lower = data.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The leading line break ties the match to the start of a header line, so
        // "x-content-length:" is not taken. The pattern has 17 characters, hence the offset; stoul
        // skips the space after it.
        auto at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
    }
    // With the head ending at 50 and a length of 10, reading goes on to 64 bytes, 4 of them for
    // the blank line. A body cut short is recorded as far as it came.
    while (data.size() < head_end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mu_);
    requests_.push_back(data);
    return data;
}

std::vector<std::string> ParsedResponse::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) out.push_back(v);
    return out;
}

std::vector<ParsedResponse> parse_responses(std::string_view raw, bool head_only) {
    namespace http = boost::beast::http;
    std::vector<ParsedResponse> out;
    while (!raw.empty()) {
        http::response_parser<http::string_body> p;
        // Eager parsing lets one put go on from the header into the body. Skipping the body is
        // needed for HEAD, where Content-Length announces bytes that never follow.
        p.eager(true);
        p.skip(head_only);
        p.body_limit(boost::none);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!p.is_done()) {
            std::size_t n = p.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
            used += n;
            if (ec == http::error::need_more || (!ec && n == 0)) {
                ec = {};
                // The input is used up, so the parser is told the stream ended: this completes a
                // body delimited by the close, and sets an error for a message cut short.
                p.put_eof(ec);
                used = raw.size();
                break;
            }
            if (ec) break;
        }
        ParsedResponse r;
        if (p.is_header_done()) {
            r.status = p.get().result_int();
            for (const auto& f : p.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = p.get().body();
        }
        r.ok = !ec && p.is_done();
        const bool ok = r.ok;
        out.push_back(std::move(r));
        // A broken response stays in the result as its last element with `ok` false, since the
        // start of a next one cannot be known.
        if (!ok || used == 0) break;
        raw.remove_prefix(used);
    }
    return out;
}

}  // namespace pw::testing
