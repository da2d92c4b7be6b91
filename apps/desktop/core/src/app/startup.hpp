#pragma once
// Start-up, run loop and exit of pondwisp-desktop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/app.hpp"
#include "commands/managed_state.hpp"
#include "db/domain.hpp"
#include "proxy/proxy_config.hpp"
#include "routes/routes_service.hpp"
#include "setup/system_setup.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace pw {

inline constexpr const char* kRoutesFile = kRoutesPath;
inline constexpr const char* kHeartbeatFile = "/tmp/pondwisp-heartbeat";

struct CorePaths {
    std::filesystem::path routes_file = kRoutesFile;
    std::filesystem::path heartbeat_file = kHeartbeatFile;
    std::chrono::milliseconds heartbeat_interval{2000};
};

class ProxyService;

// What start_services brought up.
struct StartedServices {
    std::shared_ptr<ProxyService> proxy;
};

// Everything start-up takes from outside; the defaults are the production values. Tests
// register their own as a managed object before calling setup_app.
struct CoreConfig {
    CorePaths paths;
    CertServiceConfig certs;  // its mirror_dir is the proxy's too
    ProxyConfig proxy;        // routes_path and mirror_dir come from paths and certs
    bool system_setup = true;  // run the first-run system setup check
    SystemSetupConfig setup;
    std::function<void(const StartedServices&)> services_started;  // start_services has finished
};

// The program: logging, managed objects, the window and its event loop. Returns the exit status.
int run(int argc, char** argv);
// The compiled-in application context, built by `make` on a thread with an 8 MiB stack. A
// failure there ends the process with one line on standard error and exit status 101.
AppConfig build_context(const std::function<AppConfig()>& make = [] { return AppConfig{}; });
// Everything run() hands the application before its loop starts: the managed objects (the
// tunnel manager on the tunnel server of this run, see tunnel/tunnel_setting.hpp), the
// window-focus handler, the setup hook, the command dispatcher and the exit handler. The
// test bridge calls it too, so it runs the same start-up, permission check and dispatcher.
// A CoreConfig that a test manages must be managed before this call: the domains' routes go
// to its routes file.
void assemble_app(App& app, const WebhookServiceConfig& webhook_config = {});
// The setup hook, on the main thread once the window exists. Never fails.
void setup_app(const AppHandle& app);
// The start-up task: proxy, webhook receiver, certificate slot, tunnel events, stored domains.
boost::asio::awaitable<void> start_services(AppHandle app, std::vector<Domain> domains,
                                            std::optional<CertService> certs,
                                            std::shared_ptr<CertServiceState> cert_state,
                                            std::shared_ptr<TunnelManager> tunnels,
                                            std::shared_ptr<AppState> state);
// Empties the routes file and removes the heartbeat file; never fails.
void cleanup_routes(const CorePaths& paths = {});
// Starts the detached thread that rewrites the heartbeat file; returns at once.
void start_heartbeat(const CorePaths& paths = {});
// Calls cleanup_routes for the exit event; every other event is ignored.
void handle_run_event(const AppHandle& app, RunEvent event);

}  // namespace pw
