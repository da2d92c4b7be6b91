// Test kind: integration
// Start-up with a temporary data directory: the stored domains come up, every failure row
// leaves the rest running; the exit clean-up and the heartbeat.
#include "app/startup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "db/database.hpp"
#include "db/repositories.hpp"
#include "proxy/proxy_service.hpp"
#include "support/owned_files.hpp"
#include "testing/io_pool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pw::Domain stored(std::string id, std::string name, std::uint16_t port, bool https, bool enabled, std::string at) {
    pw::Domain d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.target_host = "localhost";
    d.target_port = port;
    d.target_https = https;
    d.enabled = enabled;
    d.created_at = at;
    d.updated_at = at;
    return d;
}

// Writes the rows from a child process: the database can be opened once per process.
void seed(const fs::path& data_dir, const std::vector<pw::Domain>& domains, const std::string& extra_sql = "") {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = pw::db::init(data_dir).has_value();
        for (auto& d : domains) ok = ok && pw::db::DomainRepository::insert(d).has_value();
        if (ok && !extra_sql.empty())
            ok = pw::db::with_connection([&](pw::db::Connection& c) { return c.execute_batch(extra_sql); })
                     .has_value();
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seeding failed";
}

struct Startup : ::testing::Test {
    pw::testing::TempDir tmp;
    fs::path dir;
    fs::path data;
    std::shared_ptr<pw::CoreConfig> cfg = std::make_shared<pw::CoreConfig>();
    std::promise<void> started;
    std::unique_ptr<pw::App> app;
    std::shared_ptr<pw::AppState> state;
    std::shared_ptr<pw::CertServiceState> certs = std::make_shared<pw::CertServiceState>();
    std::uint16_t webhook_port = 0;
    std::shared_ptr<pw::WebhookServiceState> webhooks;
    std::shared_ptr<pw::TunnelManager> tunnels;
    pw::StartedServices services;
    std::string out, err;

    void SetUp() override {
        dir = tmp.path();
        data = dir / "data";
        cfg->paths.routes_file = dir / "routes";
        cfg->paths.heartbeat_file = dir / "heartbeat";
        cfg->certs.mirror_dir = dir / "mirror";
        cfg->system_setup = false;
        cfg->proxy.http_port = 0;
        cfg->proxy.https_port = 0;
        cfg->services_started = [this](const pw::StartedServices& s) {
            services = s;
            started.set_value();
        };
        state = std::make_shared<pw::AppState>(pw::routes_file_ops(cfg->paths.routes_file));
    }

    // Runs the setup hook; true when the start-up task ran to its end.
    bool start(std::chrono::seconds wait = 10s) {
        pw::AppConfig ac;
        ac.data_dir = data;
        app = std::make_unique<pw::App>(ac);
        tunnels = pw::TunnelManager::create(app->handle().executor(), "ws://127.0.0.1:9");
        app->manage(state);
        app->manage(tunnels);
        app->manage(certs);
        app->manage(cfg);
        webhooks = std::make_shared<pw::WebhookServiceState>(pw::WebhookServiceConfig{webhook_port});
        app->manage(webhooks);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        pw::setup_app(app->handle());
        bool ran = started.get_future().wait_for(wait) == std::future_status::ready;
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return ran;
    }
    std::map<std::string, std::uint16_t> routes() {
        auto r = pw::read_routes_file(cfg->paths.routes_file);
        auto t = pw::parse_routes(r.text);
        return {t.begin(), t.end()};
    }
    std::map<std::string, pw::Domain> domains() {
        auto g = state->domains->blocking_read();
        return {g->begin(), g->end()};
    }
};

}  // namespace

TEST_F(Startup, StoredDomainsComeUp) {
    seed(data, {stored("d1", "shop", 3000, true, true, "2026-01-01T00:00:01.000000+00:00"),
                stored("d2", "blog.localhost", 3001, true, false, "2026-01-01T00:00:02.000000+00:00"),
                stored("d3", "plain", 3002, false, true, "2026-01-01T00:00:03.000000+00:00"),
                stored("d4", "off", 3003, false, false, "2026-01-01T00:00:04.000000+00:00")});
    ASSERT_TRUE(start()) << out << err;
    EXPECT_EQ(err, "");
    // Newest first.
    EXPECT_EQ(out,
              "Certificate service initialized\n"
              "Database initialized successfully\n"
              "Loading 4 domains from database\n"
              "Proxy service started on ports 0 (HTTP) and 0 (HTTPS)\n"
              "Webhook handler started on port " + std::to_string(webhooks->blocking_read()->port()) + "\n"
              "Starting domain: plain\n"
              "Generated certificate for: blog.localhost\n"
              "Generated certificate for: shop.localhost\n"
              "Starting domain: shop\n");
    EXPECT_EQ(routes(), (std::map<std::string, std::uint16_t>{{"plain.localhost", 3002}, {"shop.localhost", 3000}}));
    ASSERT_TRUE(services.proxy);
    pw::testing::eventually([&] { return services.proxy->http_port() && services.proxy->https_port(); });
    EXPECT_NE(services.proxy->http_port(), 0);
    EXPECT_NE(services.proxy->https_port(), 0);
    auto m = domains();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["d1"].status, pw::DomainStatus::active);
    EXPECT_EQ(m["d2"].status, pw::DomainStatus::inactive);
    EXPECT_FALSE(m["d2"].enabled);
    EXPECT_EQ(m["d3"].status, pw::DomainStatus::active);
    EXPECT_EQ(m["d4"].status, pw::DomainStatus::inactive);
    for (auto n : {"shop.localhost", "blog.localhost"}) {
        EXPECT_TRUE(fs::is_regular_file(data / "certs/domains" / n / "cert.pem")) << n;
        EXPECT_TRUE(fs::is_regular_file(dir / "mirror/domains" / n / "cert.pem")) << n;
    }
    EXPECT_FALSE(fs::exists(data / "certs/domains/plain.localhost"));
    auto slot = certs->blocking_read();
    EXPECT_TRUE(slot->has_value());
    // The tunnel event pump holds the manager's receiver.
    EXPECT_FALSE(pw::testing::run_coro(tunnels->take_event_receiver()).has_value());
}

TEST_F(Startup, CompleteSystemSetupIsOnlyReported) {
    cfg->system_setup = true;
    cfg->setup.root_prefix = (dir / "root").string();
    for (auto f : {pw::kInstalledHelper, pw::kHelperPlist}) {
        fs::path p = cfg->setup.root_prefix + std::string(f);
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(pw::write_file_atomic(p, ""));
    }
    ASSERT_TRUE(start()) << out << err;
    EXPECT_TRUE(out.starts_with("System setup complete, daemon managed by LaunchDaemon\n"
                                "Certificate service initialized\n"))
        << out;
    EXPECT_EQ(err, "");
}

TEST_F(Startup, NameWithAndWithoutSuffixShareOneCertificate) {
    seed(data, {stored("d1", "app", 3000, true, true, "2026-01-01T00:00:01.000000+00:00"),
                stored("d2", "app.localhost", 3001, true, false, "2026-01-01T00:00:02.000000+00:00")});
    ASSERT_TRUE(start()) << out << err;
    EXPECT_EQ(err, "");
    std::vector<fs::path> leaves;
    for (auto& e : fs::directory_iterator(data / "certs/domains")) leaves.push_back(e.path().filename());
    EXPECT_EQ(leaves, std::vector<fs::path>{"app.localhost"});
}

TEST_F(Startup, CertificateServiceFailureLeavesTheRest) {
    fs::create_directories(data);
    ASSERT_TRUE(pw::write_file_atomic(data / "certs", "not a directory"));
    seed(data, {stored("d1", "shop", 3000, true, true, "2026-01-01T00:00:01.000000+00:00")});
    ASSERT_TRUE(start()) << out << err;
    EXPECT_TRUE(err.starts_with("Failed to initialize certificate service: ")) << err;
    EXPECT_EQ(out,
              "Database initialized successfully\n"
              "Loading 1 domains from database\n"
              "Proxy service started on ports 0 (HTTP) and 0 (HTTPS)\n"
              "Webhook handler started on port " + std::to_string(webhooks->blocking_read()->port()) + "\n"
              "Starting domain: shop\n");
    EXPECT_EQ(domains()["d1"].status, pw::DomainStatus::active);
    EXPECT_EQ(routes(), (std::map<std::string, std::uint16_t>{{"shop.localhost", 3000}}));
    EXPECT_FALSE(certs->blocking_read()->has_value());
}

TEST_F(Startup, TakenWebhookPortLeavesTheRest) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    webhook_port = taken.local_endpoint().port();
    seed(data, {stored("d1", "shop", 3000, false, true, "2026-01-01T00:00:01.000000+00:00")});
    ASSERT_TRUE(start()) << out << err;
    EXPECT_TRUE(err.starts_with("Failed to start webhook handler: ")) << err;
    EXPECT_EQ(out.find("Webhook handler started"), std::string::npos);
    EXPECT_NE(out.find("Starting domain: shop\n"), std::string::npos) << out;
    EXPECT_EQ(domains()["d1"].status, pw::DomainStatus::active);
    EXPECT_EQ(routes(), (std::map<std::string, std::uint16_t>{{"shop.localhost", 3000}}));
}

TEST_F(Startup, MirrorFailureKeepsTheService) {
    ASSERT_TRUE(pw::write_file_atomic(dir / "mirror", "not a directory"));
    seed(data, {stored("d1", "shop", 3000, true, true, "2026-01-01T00:00:01.000000+00:00")});
    ASSERT_TRUE(start()) << out << err;
    EXPECT_TRUE(err.starts_with("Failed to write certs for daemon: ")) << err;
    EXPECT_NE(out.find("Generated certificate for: shop.localhost\n"), std::string::npos) << out;
    EXPECT_TRUE(certs->blocking_read()->has_value());
    EXPECT_EQ(domains()["d1"].status, pw::DomainStatus::active);
}

TEST_F(Startup, DatabaseFailureStopsBeforeTheServices) {
    fs::create_directories(data / "pondwisp.db");
    EXPECT_FALSE(start(1s));
    EXPECT_TRUE(err.starts_with("Failed to initialize database: ")) << err;
    EXPECT_EQ(out, "Certificate service initialized\n");
    EXPECT_TRUE(domains().empty());
    EXPECT_FALSE(certs->blocking_read()->has_value());
    EXPECT_FALSE(fs::exists(cfg->paths.routes_file));
}

TEST_F(Startup, UnreadableDomainsStopBeforeTheServices) {
    seed(data, {stored("d1", "shop", 3000, true, true, "2026-01-01T00:00:01.000000+00:00")},
         "UPDATE domains SET target_https = NULL;");
    EXPECT_FALSE(start(1s));
    EXPECT_TRUE(err.starts_with("Failed to load domains: ")) << err;
    EXPECT_EQ(out, "Certificate service initialized\nDatabase initialized successfully\n");
    EXPECT_TRUE(domains().empty());
}

// The managed domain registry writes routes to the routes file of the run's CoreConfig, the
// one its proxy reads, not to the production path.
TEST(AssembleApp, DomainRoutesGoToTheConfiguredRoutesFile) {
    pw::testing::TempDir tmp;
    auto cfg = std::make_shared<pw::CoreConfig>();
    cfg->paths.routes_file = tmp.path() / "routes";
    pw::AppConfig ac;
    ac.data_dir = tmp.path() / "data";
    pw::App app(ac);
    app.manage(cfg);
    pw::assemble_app(app, pw::WebhookServiceConfig{0});
    auto state = app.handle().state<pw::AppState>();
    ASSERT_TRUE(state);
    pw::Domain d = stored("d1", "shop", 3000, false, true, "2026-01-01T00:00:01.000000+00:00");
    ASSERT_TRUE(pw::testing::run_coro(state->start_domain(d)));
    auto t = pw::parse_routes(pw::read_routes_file(cfg->paths.routes_file).text);
    EXPECT_EQ((std::map<std::string, std::uint16_t>{t.begin(), t.end()}),
              (std::map<std::string, std::uint16_t>{{"shop.localhost", 3000}}));
}

TEST(AppExit, CleanupEmptiesRoutesAndRemovesHeartbeat) {
    pw::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    pw::CorePaths p{dir / "routes", dir / "heartbeat"};
    ASSERT_TRUE(pw::write_file_atomic(p.routes_file, "shop.localhost:3000\n"));
    ASSERT_TRUE(pw::write_file_atomic(p.heartbeat_file, ""));
    pw::cleanup_routes(p);
    EXPECT_TRUE(fs::is_regular_file(p.routes_file));
    EXPECT_EQ(fs::file_size(p.routes_file), 0u);
    EXPECT_FALSE(fs::exists(p.heartbeat_file));
    pw::cleanup_routes(p);  // nothing left to remove: no error
    EXPECT_EQ(fs::file_size(p.routes_file), 0u);

    // A link at the routes path is left alone, and so is its target.
    ASSERT_TRUE(pw::write_file_atomic(dir / "target", "keep"));
    fs::remove(p.routes_file);
    fs::create_symlink(dir / "target", p.routes_file);
    pw::cleanup_routes(p);
    EXPECT_TRUE(fs::is_symlink(p.routes_file));
    EXPECT_EQ(*pw::read_file(dir / "target"), "keep");

    // A file of another user is left alone.
    fs::remove(p.routes_file);
    ASSERT_TRUE(pw::write_file_atomic(p.routes_file, "other:1\n"));
    ASSERT_EQ(::chown(p.routes_file.c_str(), 65534, 65534), 0);
    pw::cleanup_routes(p);
    EXPECT_EQ(*pw::read_file(p.routes_file), "other:1\n");
}

TEST(AppHeartbeat, RewritesItsOwnFileOnly) {
    pw::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    pw::CorePaths p{dir / "routes", dir / "heartbeat", std::chrono::milliseconds(50)};
    pw::start_heartbeat(p);
    using pw::testing::eventually;
    ASSERT_TRUE(eventually([&] { return fs::exists(p.heartbeat_file); }));
    EXPECT_EQ(fs::file_size(p.heartbeat_file), 0u);
    auto first = fs::last_write_time(p.heartbeat_file);
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::last_write_time(p.heartbeat_file, ec) > first;
    }));

    // Handed to another user, the file is no longer written.
    ASSERT_EQ(::chown(p.heartbeat_file.c_str(), 65534, 65534), 0);
    std::this_thread::sleep_for(100ms);  // a beat already under way may still land
    auto foreign = fs::last_write_time(p.heartbeat_file);
    pw::testing::stays([&] { return fs::last_write_time(p.heartbeat_file) == foreign; }, 200ms);
    EXPECT_EQ(fs::last_write_time(p.heartbeat_file), foreign);
    struct stat st {};
    ASSERT_EQ(::stat(p.heartbeat_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}
