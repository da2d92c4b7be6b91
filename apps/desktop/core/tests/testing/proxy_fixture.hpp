#pragma once
// Test fixtures for the local domain proxy: a running proxy on port 0 with temporary files,
// a scripted raw-TCP upstream and parsed HTTP answers.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "support/log_targets.hpp"

namespace pw::testing {

// The targets of the proxy's and the routes service's log lines.
inline const std::vector<std::string> kProxyLogTargets{std::string(pw::log_targets::kProxyService),
                                                       std::string(pw::log_targets::kRoutesService)};

// A proxy on ports 0 with its files in a temporary directory, run by a small thread pool.
class ProxyHarness {
public:
    // `tune` may change the configuration before the proxy starts.
    explicit ProxyHarness(const std::function<void(ProxyConfig&)>& tune = {}, bool start = true);
    ~ProxyHarness();
    void start();
    void stop();

    std::shared_ptr<ProxyService> proxy;
    ProxyConfig cfg;
    TempDir dir{"pw-proxy-test"};
    boost::asio::io_context ioc;
    std::uint16_t http_port() const;
    std::uint16_t https_port() const;
    // Writes the routes file and waits until the proxy has loaded `expect_routes` routes.
    void set_routes(const std::string& text);
    // Waits until the table holds `name` with `port` (or lacks it when port is nullopt).
    bool wait_route(const std::string& name, std::optional<std::uint16_t> port,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// A raw TCP upstream on 127.0.0.1 or ::1, port 0. Each connection runs `script` on a thread
// of its own with the connected descriptor.
class ScriptedUpstream {
public:
    using Script = std::function<void(int fd, ScriptedUpstream& self)>;
    explicit ScriptedUpstream(Script script, bool ipv6 = false);
    ~ScriptedUpstream();
    std::uint16_t port() const { return port_; }
    // Raw requests recorded by read_request.
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

    // Reads one request (head and a Content-Length body) and records it; empty on EOF.
    std::string read_request(int fd);

private:
    int listen_fd_ = -1;
    int v4_holder_ = -1;  // an IPv6 upstream's port on 127.0.0.1
    std::uint16_t port_ = 0;
    Script script_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

// One parsed HTTP response.
struct ParsedResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    bool ok = false;  // parsed completely
    // Values of a header (case-insensitive name), in order.
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const { return !values(name).empty(); }
};
// Parses consecutive responses from raw bytes (for a HEAD request pass head_only).
std::vector<ParsedResponse> parse_responses(std::string_view raw, bool head_only = false);

}  // namespace pw::testing
