// pondwisp-testbridge: the desktop core as the window runs it (same start-up, permission
// check and dispatcher) on a temporary data directory, its page served on 127.0.0.1 for a
// browser. Prints "PONDWISP_TESTBRIDGE <login address>" once it listens and
// "PONDWISP_TESTBRIDGE_PROXY <http port> <https port>" once the proxy holds both ports; ends on
// SIGINT or SIGTERM, or after a restart request, printing "PONDWISP_TESTBRIDGE_RESTART". For
// tests only.
//   pondwisp-testbridge --data-dir <dir> [--port <n>]
//       [--proxy-http-port <n> --proxy-https-port <n> --webhook-port <n> --ports-lock <file>]
//       [--updater-endpoint <url> --updater-pubkey <key> --updater-ca <pem file> --updater-target <file>]
// The service ports are 0 (any free port) unless given; --ports-lock holds an exclusive lock
// on that file for the whole run, so runs on fixed ports wait for each other.
// The updater options point the updater at a test's server, trusting only that CA, and at a
// file to replace in place of the program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "framework/assets.hpp"
#include "proxy/proxy_service.hpp"
#include "testbridge/page_bridge.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

namespace {

// Prints the proxy's ports once both listeners are bound (they bind in tasks of their own).
boost::asio::awaitable<void> report_proxy_ports(std::shared_ptr<pw::ProxyService> proxy) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (proxy->http_port() == 0 || proxy->https_port() == 0) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::printf("PONDWISP_TESTBRIDGE_PROXY %u %u\n", unsigned{proxy->http_port()}, unsigned{proxy->https_port()});
    std::fflush(stdout);
}

std::optional<std::uint16_t> port_arg(const char* text) {
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data;
    std::optional<std::uint16_t> port = 0, http_port = 0, https_port = 0, webhook_port = 0;
    std::optional<std::string> endpoint, pubkey, ca, target, ports_lock;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--data-dir") data = argv[i + 1];
        else if (a == "--port") port = port_arg(argv[i + 1]);
        else if (a == "--proxy-http-port") http_port = port_arg(argv[i + 1]);
        else if (a == "--proxy-https-port") https_port = port_arg(argv[i + 1]);
        else if (a == "--webhook-port") webhook_port = port_arg(argv[i + 1]);
        else if (a == "--ports-lock") ports_lock = argv[i + 1];
        else if (a == "--updater-endpoint") endpoint = argv[i + 1];
        else if (a == "--updater-pubkey") pubkey = argv[i + 1];
        else if (a == "--updater-ca") ca = argv[i + 1];
        else if (a == "--updater-target") target = argv[i + 1];
    }
    if (data.empty() || !port || !http_port || !https_port || !webhook_port) {
        std::fprintf(stderr, "usage: pondwisp-testbridge --data-dir <dir> [--port <n>] [--proxy-http-port <n>] "
                             "[--proxy-https-port <n>] [--webhook-port <n>] [--ports-lock <file>]\n");
        return 2;
    }
    if (ports_lock) {
        // Held until the process ends.
        int fd = ::open(ports_lock->c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            std::fprintf(stderr, "cannot lock %s\n", ports_lock->c_str());
            return 1;
        }
    }
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", data.c_str(), ec.message().c_str());
        return 1;
    }

    pw::init_logging();
    pw::AppConfig config = pw::build_context();
    config.data_dir = data / "app-data";
    config.autostart_dir = data / "autostart";
    if (endpoint) config.updater.endpoint = *endpoint;
    if (pubkey) config.updater.pubkey = *pubkey;
    if (target) config.updater.install_path = *target;
    if (ca) {
        auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        boost::system::error_code tls_ec;
        tls->load_verify_file(*ca, tls_ec);
        if (tls_ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", ca->c_str(), tls_ec.message().c_str());
            return 1;
        }
        tls->set_verify_mode(boost::asio::ssl::verify_peer);
        config.updater.tls = std::move(tls);
    }

    // Production values but for the ports and paths: a run never touches the user's files
    // and never collides with another one.
    auto core = std::make_shared<pw::CoreConfig>();
    core->paths.routes_file = data / "routes";
    core->paths.heartbeat_file = data / "heartbeat";
    core->certs.mirror_dir = data / "certs-mirror";
    core->proxy.http_port = *http_port;
    core->proxy.https_port = *https_port;
    core->system_setup = false;

    pw::App app(std::move(config));
    core->services_started = [handle = app.handle()](const pw::StartedServices& s) {
        if (s.proxy) boost::asio::co_spawn(handle.executor(), report_proxy_ports(s.proxy), boost::asio::detached);
    };
    app.manage(core);
    pw::assemble_app(app, pw::WebhookServiceConfig{.port = *webhook_port});

    auto bridge = pw::PageBridge::start(app.handle(), pw::AssetTable::embedded(), *port);
    if (!bridge) {
        std::fprintf(stderr, "%s\n", bridge.error().message.c_str());
        return 1;
    }
    app.set_event_sink((*bridge)->events());
    std::printf("PONDWISP_TESTBRIDGE %s\n", (*bridge)->login_url().c_str());
    std::fflush(stdout);
    int rc = app.run_headless();
    bridge->reset();
    if (app.handle().restart_requested()) {
        std::printf("PONDWISP_TESTBRIDGE_RESTART\n");
        std::fflush(stdout);
    }
    return rc;
}
