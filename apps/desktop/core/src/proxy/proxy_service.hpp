#pragma once
// The local reverse proxy: the routes table fed by the routes file, the plain-HTTP listener,
// the HTTPS listener that picks a certificate by the server name of the client's first record,
// and the TLS configuration cache.
//
//   auto proxy = pw::ProxyService::create(ioc.get_executor());
//   co_await pw::ProxyService::start(proxy);
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "proxy/proxy_config.hpp"
#include "proxy/proxy_http.hpp"
#include "proxy/proxy_tls.hpp"
#include "routes/routes_service.hpp"
#include "support/error.hpp"

namespace pw {

// What the watcher compares: the modification time with the change time, size and inode, so
// two writes inside one timestamp tick are still told apart.
struct RoutesFileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const RoutesFileStamp&) const = default;
};
std::optional<RoutesFileStamp> routes_file_stamp(const std::filesystem::path& path);

// Event loops of the proxy's own, one thread each, that serve the accepted connections. A
// connection stays on the loop it is handed to, so its steps need no strand and never pass
// between threads. Stopped and joined when destroyed.
class ConnectionLoops {
public:
    explicit ConnectionLoops(unsigned threads);
    ~ConnectionLoops();
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;
    [[nodiscard]] std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& at(std::size_t i) { return loops_[i]->io; }

    // Counts a connection on its loop while it lives.
    class Served {
    public:
        ~Served();
        Served(Served&& o) noexcept;
        Served(const Served&) = delete;
        Served& operator=(const Served&) = delete;
        Served& operator=(Served&&) = delete;

    private:
        friend class ConnectionLoops;
        explicit Served(std::atomic<int>* counted) : count_(counted) {}
        std::atomic<int>* count_;
    };
    // A place, counted at once, for a connection accepted on loop `here`: on the loop serving
    // the fewest connections, `here` among equals (no hand-over to another thread); that loop
    // in `to`. Loops that accept at the same moment see each other's places.
    Served reserve(std::size_t here, std::size_t& to);

private:
    struct Loop {
        std::atomic<int> served{0};  // before io: the connections on io count down as io goes
        boost::asio::io_context io{1};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};
constexpr int kMaxConnectionLoops = 64;
// The number of connection loops for `configured` (0: one per usable processor up to four,
// beyond that half of them plus two, at most kMaxConnectionLoops). The proxy shares the machine
// with its clients and the servers it routes to: with a loop on every processor, each loop
// sleeps and is woken at nearly every step of a new connection, which costs more processor time
// per connection than busier loops spend. A loop without connections is a sleeping thread.
unsigned connection_thread_count(unsigned configured);

class ProxyService : public std::enable_shared_from_this<ProxyService> {
public:
    // `ex` runs the watcher and the listeners; the connections run on the proxy's own loops.
    static std::shared_ptr<ProxyService> create(boost::asio::any_io_executor ex, ProxyConfig cfg = {});

    // The TLS library's set-up, the first routes load, then the watcher, the HTTP and the HTTPS
    // listener, each a detached task. Returns once they are spawned.
    static boost::asio::awaitable<void> start(std::shared_ptr<ProxyService> self);

    boost::asio::awaitable<void> load_routes_from_file();
    boost::asio::awaitable<void> watch_routes_file();
    // Bind and listen, then return; the accepting goes on on every connection loop (an accept
    // error is logged and it goes on). An error when binding fails.
    boost::asio::awaitable<Result<void>> run_http_proxy();
    boost::asio::awaitable<Result<void>> run_https_proxy();

    // The bound ports once listening (0 before), for tests that ask for port 0.
    [[nodiscard]] std::uint16_t http_port() const { return http_bound_.load(); }
    [[nodiscard]] std::uint16_t https_port() const { return https_bound_.load(); }
    [[nodiscard]] const ProxyConfig& config() const { return cfg_; }

    RoutesHandle routes;
    TlsConfigsHandle tls_configs;

private:
    ProxyService(boost::asio::any_io_executor ex, ProxyConfig cfg);
    boost::asio::awaitable<Result<void>> run_listener(std::uint16_t port, bool tls, std::size_t loop);

    boost::asio::any_io_executor ex_;
    ProxyConfig cfg_;
    std::unique_ptr<ConnectionLoops> loops_;  // made by start
    std::atomic<std::uint16_t> http_bound_{0};
    std::atomic<std::uint16_t> https_bound_{0};
    std::shared_ptr<OwnPorts> own_ports_;  // the listeners add their bound ports
};

// One accepted HTTPS connection: read the first TLS record, pick the configuration by its
// server name, hand-shake, then serve HTTP/1.1 with the HTTPS flag set.
boost::asio::awaitable<Result<void>> handle_https_connection(boost::asio::ip::tcp::socket sock, RoutesHandle routes,
                                                             TlsConfigsHandle tls_configs, const ProxyConfig& cfg,
                                                             const OwnPorts& own_ports);

}  // namespace pw
