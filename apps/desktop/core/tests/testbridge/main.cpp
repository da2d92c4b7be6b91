// pondwisp-testbridge: the desktop core as the window runs it (same start-up, permission
// check and dispatcher) on a temporary data directory, its page served on 127.0.0.1 for a
// browser. Prints "PONDWISP_TESTBRIDGE <login address>" once it listens; ends on SIGINT or
// SIGTERM, or after a restart request, printing "PONDWISP_TESTBRIDGE_RESTART". For tests only.
//   pondwisp-testbridge --data-dir <dir> [--port <n>]
//       [--updater-endpoint <url> --updater-pubkey <key> --updater-ca <pem file> --updater-target <file>]
// The updater options point the updater at a test's server, trusting only that CA, and at a
// file to replace in place of the program.
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "framework/assets.hpp"
#include "testbridge/page_bridge.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    fs::path data;
    unsigned long port = 0;
    std::optional<std::string> endpoint, pubkey, ca, target;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--data-dir") data = argv[i + 1];
        else if (a == "--port") port = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--updater-endpoint") endpoint = argv[i + 1];
        else if (a == "--updater-pubkey") pubkey = argv[i + 1];
        else if (a == "--updater-ca") ca = argv[i + 1];
        else if (a == "--updater-target") target = argv[i + 1];
    }
    if (data.empty() || port > 65535) {
        std::fprintf(stderr, "usage: pondwisp-testbridge --data-dir <dir> [--port <n>]\n");
        return 2;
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
    core->proxy.http_port = 0;
    core->proxy.https_port = 0;
    core->system_setup = false;

    pw::App app(std::move(config));
    app.manage(core);
    pw::assemble_app(app, pw::WebhookServiceConfig{.port = 0});

    auto bridge = pw::PageBridge::start(app.handle(), pw::AssetTable::embedded(), static_cast<std::uint16_t>(port));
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
