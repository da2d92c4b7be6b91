/*
 * Gives proxy tests a real ProxyService on its own threads, scripted servers to stand behind it, a
 * plain socket client and a log recorder. A test writes routes with set_routes, waits for them
 * with wait_route, sends bytes with raw_exchange and splits the answer with parse_responses.
 * ScriptedUpstream keeps the requests that its scripts read, so a test can compare both ends.
 * Sockets here use loopback and ports chosen by the system, which lets tests run side by side.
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
#include <spdlog/sinks/base_sink.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/x509.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace pw::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProxyTempDir::ProxyTempDir() {
    // The random suffix keeps tests running at the same time out of each other's directories.
    path_ = fs::temp_directory_path() / ("pw-proxy-test-" + random_lower_alnum(12));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

ProxyTempDir::~ProxyTempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// The base class holds its own mutex around sink_it_, but readers reach the lines directly, so the
// lines have a second lock that both sides take. An entry is the level name, a space and the
// payload, which lets a search include the level.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;
    mutable std::mutex lines_mu;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string level = spdlog::level::to_string_view(msg.level).data();
        std::lock_guard lock(lines_mu);
        // The payload is a view without a promised terminator, so its size has to be passed along.
        lines.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Constructor and destructor both walk this list, so the sink is removed from the same loggers it
// was added to.
constexpr const char* kTargets[] = {"pondwisp_desktop_lib::services::proxy_service",
                                    "pondwisp_desktop_lib::services::routes_service"};

}  // namespace

struct ProxyLogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// Adds the sink beside those already present. spdlog does not lock a logger's sink list, so create
// the capture before other threads log to these targets and destroy it after they have stopped.
ProxyLogCapture::ProxyLogCapture() : impl_(std::make_shared<Impl>()) {
    for (auto* t : kTargets) {
        auto& l = pw::logger(t);
        l.sinks().push_back(impl_->sink);
        l.set_level(spdlog::level::debug);
    }
}

ProxyLogCapture::~ProxyLogCapture() {
    for (auto* t : kTargets) {
        auto& sinks = pw::logger(t).sinks();
        // The list holds pointers to the base sink type, so the pointer is converted before
        // comparing. Only this capture's sink goes; others stay.
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
    }
}

// Returns a copy taken under the lock, so callers can walk it while logging goes on.
std::vector<std::string> ProxyLogCapture::lines() const {
    std::lock_guard lock(impl_->sink->lines_mu);
    return impl_->sink->lines;
}

bool ProxyLogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one.
int ProxyLogCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool ProxyLogCapture::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (contains(text)) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches a line that arrived during the final sleep, and
    // gives a limit of zero one check.
    return contains(text);
}

// A failure to make the key or the certificate becomes an exception, so a test does not go on with
// a missing CA.
ProxyTestCa make_test_ca() {
    auto key = x509::generate_key();
    if (!key) throw std::runtime_error(key.error().message);
    auto ca = x509::make_ca(*key, x509::CaProfile::fresh, std::time(nullptr));
    if (!ca) throw std::runtime_error(ca.error().message);
    return ProxyTestCa{*x509::certificate_pem(*ca), *x509::private_key_pem(*key)};
}

void write_mirror(const fs::path& mirror, const ProxyTestCa& ca) {
    fs::create_directories(mirror);
    fs::permissions(mirror, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(mirror / "ca.crt") << ca.cert_pem;
    std::ofstream(mirror / "ca.key") << ca.key_pem;
}

// The defaults are set first so that tune can override any of them, and tune runs before start
// because the service is created from cfg. Pass start_now as false to prepare files first and call
// start() later. Port 0 asks the system for a free port.
ProxyHarness::ProxyHarness(const std::function<void(ProxyConfig&)>& tune, bool start_now) {
    cfg.http_port = 0;
    cfg.https_port = 0;
    cfg.routes_path = dir.path() / "routes";
    cfg.mirror_dir = dir.path() / "mirror";
    cfg.watch_interval = 50ms;
    cfg.connect_timeout = 2s;
    if (tune) tune(cfg);
    if (start_now) start();
}

ProxyHarness::~ProxyHarness() { stop(); }

// Queues the service's start coroutine, lets three threads run the context and waits until both
// ports are known. After 10 s it returns anyway, and a port that is still 0 shows that the start
// did not succeed.
void ProxyHarness::start() {
    proxy = ProxyService::create(ioc.get_executor(), cfg);
    boost::asio::co_spawn(ioc, ProxyService::start(proxy), boost::asio::detached);
    for (int i = 0; i < 3; ++i)
        threads_.emplace_back([this] {
            // The guard keeps run() from returning while there is momentarily nothing to do;
            // ioc.stop() ends it regardless.
            auto guard = boost::asio::make_work_guard(ioc);
            ioc.run();
        });
    auto end = std::chrono::steady_clock::now() + 10s;
    while ((proxy->http_port() == 0 || proxy->https_port() == 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
}

// Stopping the context makes run() return without finishing pending work, after which the threads
// can be joined. The flag lets a test stop early and the destructor call this again, since a
// thread cannot be joined twice.
void ProxyHarness::stop() {
    if (stopped_) return;
    stopped_ = true;
    ioc.stop();
    for (auto& t : threads_) t.join();
}

std::uint16_t ProxyHarness::http_port() const { return proxy->http_port(); }
std::uint16_t ProxyHarness::https_port() const { return proxy->https_port(); }

// Writes the whole text to a neighbour, "routes.new" for "routes", and renames it over the target.
// The rename happens in one step, so a reader sees the old or the new text and never half of it.
void ProxyHarness::set_routes(const std::string& text) {
    auto tmp = cfg.routes_path;
    tmp += ".new";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, cfg.routes_path);
}

// An empty port waits for the route to be absent. The table is looked at before the clock, so even
// a limit of zero gets one look.
bool ProxyHarness::wait_route(const std::string& name, std::optional<std::uint16_t> port,
                              std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // The read guard ends with this block, so writers are not held up during the sleep.
            auto g = proxy->routes->blocking_read();
            auto it = g->find(name);
            std::optional<std::uint16_t> now;
            if (it != g->end()) now = it->second;
            if (now == port) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

ScriptedUpstream::ScriptedUpstream(Script script, bool ipv6) : script_(std::move(script)) {
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
        ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // The zeroed address leaves the port at 0; the system picks one in bind and getsockname
        // reads it back.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("bind ::1: ") + std::strerror(errno));
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ::listen(listen_fd_, 128);
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waiting at most 50 ms at a time lets the loop notice stop_ without a connection
            // having to arrive.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            // Bounds each receive to 10 s, so a script waiting for bytes that never come still
            // ends and the destructor's join can finish.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, fd] {
                // An exception leaving a thread would end the whole process, so it is swallowed
                // here. The descriptor is closed on both paths, so scripts must not close it
                // themselves.
                try {
                    script_(fd, *this);
                } catch (...) {
                }
                ::close(fd);
            });
        }
    });
}

// Order matters. Once the acceptor is joined, no new workers appear and the listening socket is
// unused, so it can be closed. The workers are moved out under the lock but joined without it,
// because read_request takes the same lock and would otherwise never finish.
ScriptedUpstream::~ScriptedUpstream() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> ws;
    {
        std::lock_guard lock(mu_);
        ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
}

std::vector<std::string> ScriptedUpstream::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// Reads to the blank line, then as many body bytes as Content-Length names. For "GET / HTTP/1.1"
// with "Content-Length: 5" the head ends at 33, so it reads until 33 + 4 + 5 = 42 bytes are there.
// A connection that ends within the head gives an empty string and records nothing; one that ends
// within the body is recorded as far as it came.
std::string ScriptedUpstream::read_request(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    {
        std::string lower = data.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\ncontent-length:");
        // 17 is the length of the searched text including its line break. stoul skips the space
        // after it and stops at the next carriage return.
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
    }
    while (data.size() < head_end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mu_);
    requests_.push_back(data);
    return data;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the test
        // process. A partial send is continued by the loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The caller owns the returned descriptor and must close it; -1 means that the connection failed.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_until_close(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The deadline covers the whole read, so slow trickling data cannot extend it. Stopping at
        // zero also keeps a negative timeout, which means forever, away from poll.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The sending side stays open, so a peer that keeps the connection alive makes this last for the
// full limit. An empty result can mean a refused connection or no answer.
std::string raw_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, request);
    auto out = read_until_close(fd, limit);
    ::close(fd);
    return out;
}

// Header names compare without regard to case, and repeated headers come back in the order they
// were received.
std::vector<std::string> ParsedResponse::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) out.push_back(v);
    return out;
}

// Splits a byte stream into consecutive responses. Set head_only for answers to HEAD, whose
// Content-Length announces a body that never follows. Parsing ends at the first broken or
// incomplete response, which is still returned with ok false.
std::vector<ParsedResponse> parse_responses(std::string_view raw, bool head_only) {
    namespace http = boost::beast::http;
    std::vector<ParsedResponse> out;
    while (!raw.empty()) {
        http::response_parser<http::string_body> p;
        p.eager(true);
        p.skip(head_only);
        p.body_limit(boost::none);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!p.is_done()) {
            std::size_t n = p.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
            used += n;
            // The bytes have run out. put_eof completes a response whose body lasts until the
            // connection closes, but reports an error for one cut short, such as "hi" after
            // Content-Length: 5.
            if (ec == http::error::need_more || (!ec && n == 0)) {
                ec = {};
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
        // Without progress the same bytes would be parsed forever.
        if (!ok || used == 0) break;
        raw.remove_prefix(used);
    }
    return out;
}

}  // namespace pw::testing
