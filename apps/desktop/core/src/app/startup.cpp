/*
 * Assembles the desktop application, brings its services up in stages and cleans up on exit. run
 * sets up logging, builds the context, lets assemble_app register the shared objects and handlers,
 * then enters the event loop. The setup hook prepares certificates and posts the database opening
 * to the database worker, which spawns start_services on the app's executor once the stored
 * domains are loaded. The stages find their shared state through the app's managed objects, so
 * these must be registered before the hook runs. Missing prerequisites end the process through
 * die; a certificate or webhook failure is printed and start-up goes on.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/core.h>
#include <pthread.h>
#include <thread>

#include "support/app_flags.hpp"
#include "commands/certificates.hpp"
#include "commands/dispatcher.hpp"
#include "db/database.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "proxy/proxy_service.hpp"
#include "tunnel/tunnel_setting.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "support/spawn.hpp"
#include "support/text.hpp"
#include "app/tunnel_events.hpp"

namespace pw {
namespace {

// How long start-up tries again to open a database that another process holds locked.
constexpr std::chrono::seconds kDatabaseLockedRetry{30};

[[noreturn]] void die(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    // _Exit does not flush stdio buffers, so this must come first or pending output would be lost.
    std::fflush(nullptr);
    std::_Exit(101);
}

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
    // The newline joins the text before the single fputs call, so lines printed from different
    // threads do not mix.
    std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
    std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stderr);
    std::fflush(stderr);
}


// Returns a copy, or the default values when no CoreConfig is managed, so callers need no check of
// their own.
CoreConfig config_of(const AppHandle& app) {
    auto c = app.state<CoreConfig>();
    return c ? *c : CoreConfig{};
}

// For objects that assemble_app registers: if one is absent the process ends with status 101, so
// the returned pointer is never null.
template <class T>
std::shared_ptr<T> required_state(const AppHandle& app) {
    auto s = app.state<T>();
    if (!s) die("managed object missing");
    return s;
}

}  // namespace

AppConfig build_context(const std::function<AppConfig()>& make) {
    // Lives on the caller's stack and is lent to the new thread through a void pointer; the join
    // below keeps it alive long enough.
    struct Job {
        const std::function<AppConfig()>* make;
        std::optional<AppConfig> config;
    } job{&make, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception leaving a thread's start function would terminate the process, so a
            // failure is turned into an empty config instead.
            try {
                j->config.emplace((*j->make)());
            } catch (...) {
                j->config.reset();  // reported by the waiting thread
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) die("unable to create thread with 8MiB stack");
    pthread_join(t, nullptr);
    // The join has made the thread's writes visible; an empty config here means that make threw.
    if (!job.config) die("The generated application context panicked during its creation");
    return std::move(*job.config);
}

void cleanup_routes(const CorePaths& paths) {
    RoutesService::clear_routes(paths.routes_file);
    std::error_code ec;
    // With an error code the call does not throw when removal fails, and a file that is already
    // gone is no error.
    std::filesystem::remove(paths.heartbeat_file, ec);
}

void start_heartbeat(const CorePaths& paths) {
    try {
        // The path and interval are copied because the detached thread outlives the caller's
        // paths. It writes before it sleeps, so the file appears at once and then, by default, is
        // rewritten about every 2000 ms.
        std::thread([file = paths.heartbeat_file, every = paths.heartbeat_interval] {
            for (;;) {
                (void)write_owned_file(file, "", 0644);
                std::this_thread::sleep_for(every);
            }
        }).detach();
    } catch (const std::system_error&) {
        die("failed to spawn thread");
    }
}

void handle_run_event(const AppHandle& app, RunEvent event) {
    if (event == RunEvent::Exit) cleanup_routes(config_of(app).paths);
}

// The parameters are taken by value because the coroutine frame must own them across suspensions,
// after the spawning job has returned.
boost::asio::awaitable<void> start_services(AppHandle app, std::vector<Domain> domains,
                                            std::optional<CertService> certs,
                                            std::shared_ptr<CertServiceState> cert_state,
                                            std::shared_ptr<TunnelManager> tunnels,
                                            std::shared_ptr<AppState> state) {
    auto cfg = config_of(app);
    StartedServices started;
    try {
        ProxyConfig pc = cfg.proxy;
        // Both paths are overwritten so that the proxy reads the same routes file the domains
        // write and the same mirror directory the certificates use.
        pc.routes_path = cfg.paths.routes_file;
        pc.mirror_dir = cfg.certs.mirror_dir;
        // Stored before start is awaited, so services_started receives the proxy object even if
        // starting it throws.
        started.proxy = ProxyService::create(app.executor(), pc);
        co_await ProxyService::start(started.proxy);

        {
            // Starting the receiver changes the service, so this hold is exclusive.
            auto webhooks = required_state<WebhookServiceState>(app);
            auto svc = co_await webhooks->write();
            if (auto h = svc->start_handler(app.executor(), WebhookShell{app.event_sink(), app.notifier()}); !h)
                err_line("Failed to start webhook handler: {}", h.error().message);
            else
                out_line("Webhook handler started on port {}", svc->port());
            if (auto l = co_await svc->load_webhooks(); !l)
                err_line("Failed to load webhooks: {}", l.error().message);
        }

        // The slot is filled before the domain loop reads it. Without a certificate service it is
        // left alone, and HTTPS domains then start without a new certificate if it is empty.
        if (certs) {
            auto slot = co_await cert_state->write();
            *slot = std::move(certs);
        }
        // The pump gets its own task, since awaiting it here would hold up the domains until the
        // event stream ended.
        if (auto rx = co_await tunnels->take_event_receiver())
            spawn_task(app.executor(), forward_tunnel_events(app, std::move(*rx)), logger(log_targets::kServices),
                       "Tunnel event pump");
        for (auto& d : domains) {
            // A command may change the domain meanwhile; its lock comes before the slot's, as
            // in the commands.
            auto held = co_await state->lock_domain(d.id);
            if (d.target_https) {
                // This read lock is held until the worker has finished, because the raw service
                // pointer below points into the slot and a writer could replace its content.
                auto slot = co_await cert_state->read();
                if (slot->has_value()) {
                    std::string full = full_domain_name(d.name);
                    const CertService* service = &**slot;
                    auto made = co_await commands::certificate_worker().run(
                        [](const CertService* s, const std::string& n) { return commands::make_domain_certificate(*s, n); },
                        service, full);
                    // Only a failed generate step means there is no certificate. A failure in
                    // another step prints both the success line and the write error; in each case
                    // the domain is still started below if enabled.
                    if (!made && made.error().step == commands::CertStep::generate) {
                        err_line("Failed to generate cert for {}: {}", full, made.error().error.message);
                    } else {
                        out_line("Generated certificate for: {}", full);
                        if (!made) err_line("Failed to write certs for daemon: {}", made.error().error.message);
                    }
                }
            }
            if (d.enabled) {
                out_line("Starting domain: {}", d.name);
                co_await state->start_domain(d);
            } else {
                // A disabled domain is only entered in the map, so it is known without being
                // started.
                auto map = co_await state->domains->write();
                (*map)[d.id] = d;
            }
        }
    } catch (const std::exception& e) {
        // An exception abandons the remaining steps and domains, but the callback below still runs
        // with whatever was started.
        err_line("Start-up task failed: {}", e.what());
    }
    if (cfg.services_started) cfg.services_started(started);
}

void setup_app(const AppHandle& app) {
    auto cfg = config_of(app);
    auto cert_state = required_state<CertServiceState>(app);
    auto state = required_state<AppState>(app);

    if (cfg.system_setup) {
        std::optional<std::filesystem::path> resources;
        if (auto r = app.resource_dir()) resources = *r;
        ensure_setup_complete(resources, cfg.setup);
    }
    start_heartbeat(cfg.paths);
    auto dir = app.app_data_dir();
    if (!dir) die("Failed to get app data dir");

    // Stays empty when initialization fails; start-up then continues and start_services leaves the
    // slot untouched.
    std::optional<CertService> certs;
    if (auto cs = CertService::init(*dir, cfg.certs); !cs) {
        err_line("Failed to initialize certificate service: {}", cs.error().message);
    } else {
        out_line("Certificate service initialized");
        certs.emplace(std::move(*cs));
        if (auto m = write_certs_for_daemon(*certs); !m)
            err_line("Failed to write certs for daemon: {}", m.error().message);
    }

    // The database opens on its own thread, the first job there, so that the window stays
    // responsive while another process holds it locked and a command's statement comes after.
    auto tunnels = required_state<TunnelManager>(app);
    // The lambda is mutable so that certs can be moved on to start_services. Either early return
    // below means that start_services is not spawned, so neither the proxy nor the webhook
    // receiver comes up.
    db::database_worker().post([app, dir = *dir, certs = std::move(certs), cert_state, tunnels, state]() mutable {
        if (auto d = db::init(dir, db::InitOptions{kDatabaseLockedRetry}); !d) {
            err_line("Failed to initialize database: {}", d.error().message);
            return;
        }
        out_line("Database initialized successfully");
        auto domains = db::DomainRepository::get_all();
        if (!domains) {
            err_line("Failed to load domains: {}", domains.error().message);
            return;
        }
        out_line("Loading {} domains from database", domains->size());
        // Leaves the database thread free for further jobs: the rest of start-up runs on the app's
        // executor.
        spawn_task(app.executor(), start_services(app, std::move(*domains), std::move(certs), cert_state, tunnels, state),
                   logger(log_targets::kServices), "Start-up task");
    });
}

void assemble_app(App& app, const WebhookServiceConfig& webhook_config) {
    // Domains write their routes where the proxy reads them.
    auto state = std::make_shared<AppState>(routes_file_ops(config_of(app.handle()).paths.routes_file));
    auto cert_state = std::make_shared<CertServiceState>();
    auto webhooks = std::make_shared<WebhookServiceState>(webhook_config);
    // The compiled-in tunnel server, unless a test names its own (read once, here).
    auto tunnel_server = tunnel_server_setting_from_env();
    if (tunnel_server.ca_error) err_line("Failed to load the test tunnel CA: {}", *tunnel_server.ca_error);
    TunnelOptions tunnel_options;
    tunnel_options.tls = tunnel_server.tls;
    auto tunnels = TunnelManager::create(app.handle().executor(), tunnel_server.server_url, tunnel_options);
    if constexpr (!kMacLayout) {
        // The stand-ins for the macOS programs are installed next to the program.
        if (auto dir = app.handle().resource_dir(); dir && std::filesystem::is_directory(*dir / "tools"))
            set_tools_dir(*dir / "tools");
    }
    app.on_focus(track_window_focus);
    app.manage(state);
    app.manage(tunnels);
    app.manage(cert_state);
    app.manage(webhooks);
    // setup_app looks up the objects managed above with required_state, which ends the process if
    // one is missing.
    app.on_setup(setup_app);
    app.on_command(dispatch_command);
    app.on_run_event(handle_run_event);
}

int run(int argc, char** argv) {
    // Comes first so that logging is ready for everything that follows.
    init_logging();
    App app(build_context());
    assemble_app(app);
    return app.run(argc, argv);
}

}  // namespace pw
