// pondwisp-testbridge: the desktop core as the window runs it (same start-up, permission
// check and dispatcher) on a temporary data directory, its page served on 127.0.0.1 for a
// browser. Prints "PONDWISP_TESTBRIDGE <login address>" once it listens; ends on SIGINT or
// SIGTERM. For tests only.
//   pondwisp-testbridge --data-dir <dir> [--port <n>]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/startup.hpp"
#include "framework/assets.hpp"
#include "testbridge/page_bridge.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    fs::path data;
    unsigned long port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--data-dir") data = argv[i + 1];
        else if (a == "--port") port = std::strtoul(argv[i + 1], nullptr, 10);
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
    return rc;
}
