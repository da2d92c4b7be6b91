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
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "db/database.hpp"
#include "db/repositories.hpp"
#include "proxy/proxy_service.hpp"
#include "support/owned_files.hpp"
#include "support/log_targets.hpp"
#include "testing/io_pool.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback.hpp"
#include "testing/proxy_fixture.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/app_isolated_core.hpp"
#include "testing/commands_quiesce.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pw::Domain stored(std::string id, std::string name, std::uint16_t port, bool https, bool enabled, std::string at) {
    return pw::testing::DomainBuilder(std::move(id), std::move(name)).port(port).https(https).enabled(enabled).at(at);
}

// Writes the rows as an earlier run would have, then forgets the database again.
void seed(const fs::path& data_dir, const std::vector<pw::Domain>& domains, const std::string& extra_sql = "") {
    ASSERT_TRUE(pw::testing::open_test_database(data_dir));
    for (auto& d : domains) ASSERT_TRUE(pw::db::DomainRepository::insert(d));
    if (!extra_sql.empty()) {
        ASSERT_TRUE(pw::db::with_connection([&](pw::db::Connection& c) { return c.execute_batch(extra_sql); }));
    }
    pw::db::forget_for_tests();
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
        pw::testing::isolate_core(*cfg, dir);
        cfg->services_started = [this](const pw::StartedServices& s) {
            services = s;
            started.set_value();
        };
        state = std::make_shared<pw::AppState>(pw::routes_file_ops(cfg->paths.routes_file));
        pw::db::forget_for_tests();  // every start opens the database anew
    }
    void TearDown() override {
        if (app) pw::testing::quiesce_workers(app->handle());
        app.reset();
        pw::db::forget_for_tests();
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
        app->on_command(pw::dispatch_command);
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
    // A command as the page calls it; the answer's JSON, or "error: ..." / "no answer".
    std::string call(const std::string& name, std::chrono::seconds wait = 30s) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        pw::Invocation inv;
        inv.name = name;
        inv.responder = pw::Responder([done](pw::Result<pw::ordered_json> r) {
            done->set_value(r ? pw::dump_json(*r) : "error: " + r.error().message);
        });
        app->handle().invoke(std::move(inv));
        return answer.wait_for(wait) == std::future_status::ready ? answer.get() : "no answer";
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

// The data directory is private to the user from the first start on, whoever makes it first.
TEST_F(Startup, FirstStartMakesAPrivateDataDirectory) {
    ASSERT_FALSE(fs::exists(data));
    ASSERT_TRUE(start()) << out << err;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Another process holds the database locked for 10 s at start: the open is tried again, with
// a log line, and once the lock is gone the proxy, the receiver and the domains come up.
TEST_F(Startup, LockedDatabaseIsTriedAgainUntilItIsFree) {
    seed(data, {stored("d1", "shop", 3000, false, true, "2026-01-01T00:00:01.000000+00:00")});
    pw::testing::LogCapture log(pw::log_targets::kDatabase);
    // A writer alone does not keep a start out of a write-ahead-logged file: the holder takes
    // the file for itself, until it closes.
    auto holder = std::make_unique<pw::testing::RawDb>(data / "pondwisp.db");
    holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(10s);  // how long the other process holds it
        holder->exec("COMMIT");
        holder.reset();
    });
    bool ran = start(60s);
    release.join();
    ASSERT_TRUE(ran) << out << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(log.count("Database is locked by another process, trying again for up to 30 s: database is locked"), 1)
        << pw::testing::join(log.lines());
    EXPECT_NE(out.find("Database initialized successfully\nLoading 1 domains from database\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Webhook handler started on port"), std::string::npos) << out;
    ASSERT_TRUE(services.proxy);
    EXPECT_EQ(domains()["d1"].status, pw::DomainStatus::active);
    EXPECT_EQ(routes(), (std::map<std::string, std::uint16_t>{{"shop.localhost", 3000}}));
}

// Another connection holds BEGIN EXCLUSIVE for 20 s while deliveries wait on it: commands that
// need no database and proxied requests still answer at once, and a delivery answers with its
// automatic answer once its one busy wait has failed.
TEST_F(Startup, LockedDatabaseStallsNothingElse) {
    pw::testing::ScriptedUpstream upstream([](int fd, pw::testing::ScriptedUpstream& self) {
        while (!self.read_request(fd).empty())
            pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    seed(data, {stored("d1", "shop", upstream.port(), false, true, "2026-01-01T00:00:01.000000+00:00")},
         "INSERT INTO webhooks (id, name, auto_response_status, created_at) VALUES ('wh-held', 'held', 201, 't');");
    ASSERT_TRUE(start()) << out << err;
    auto proxy = services.proxy;
    ASSERT_TRUE(proxy);
    for (int i = 0; i < 500 && !proxy->http_port(); ++i) std::this_thread::sleep_for(10ms);
    const std::uint16_t http_port = proxy->http_port();
    const std::uint16_t hook_port = webhooks->blocking_read()->port();
    ASSERT_NE(http_port, 0);
    const std::string proxied = "GET / HTTP/1.1\r\nHost: shop.localhost\r\nConnection: close\r\n\r\n";
    // The proxy takes the route from the routes file within about a second.
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = pw::testing::raw_exchange(http_port, proxied).find("200 OK") != std::string::npos;
        if (!served) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(served);

    pw::testing::LogCapture hooks(pw::log_targets::kWebhookService);
    pw::testing::RawDb holder(data / "pondwisp.db");
    holder.exec("BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(20s);  // how long the other connection holds it
        holder.exec("COMMIT");
    });
    using clock = std::chrono::steady_clock;
    auto deliver = [hook_port] {
        auto began = clock::now();
        std::string answer = pw::testing::raw_exchange(
            hook_port, "POST /wh-held HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            60s);
        return std::pair{answer, clock::now() - began};
    };
    // The first delivery waits on the lock; four more queue behind it, as many as the run time
    // has threads.
    auto first = std::async(std::launch::async, deliver);
    ASSERT_TRUE(hooks.wait_for("Received webhook request: POST wh-held"));
    std::vector<std::future<std::pair<std::string, clock::duration>>> more;
    for (int i = 0; i < 4; ++i) more.push_back(std::async(std::launch::async, deliver));
    for (int i = 0; i < 200 && hooks.count("Received webhook request: POST wh-held") < 5; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hooks.count("Received webhook request: POST wh-held"), 5);

    auto began = clock::now();
    EXPECT_TRUE(call("list_domains").starts_with("[{\"id\":\"d1\""));
    EXPECT_LT(clock::now() - began, 1500ms);  // a bound on a blocked call, not a speed figure
    began = clock::now();
    EXPECT_NE(pw::testing::raw_exchange(http_port, proxied).find("200 OK"), std::string::npos);
    EXPECT_LT(clock::now() - began, 1500ms);

    // The first answers as configured once its insert has met the busy time-out (5 s).
    auto [answer, took] = first.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    EXPECT_LT(took, 8s);
    EXPECT_GE(hooks.count("Failed to store webhook request: database is locked"), 1);
    EXPECT_EQ(hooks.count("Failed to cleanup old webhook requests"), 0);
    for (auto& f : more) EXPECT_TRUE(f.get().first.starts_with("HTTP/1.1 201"));
    release.join();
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
    pw::testing::run_coro(state->start_domain(d));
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

    // Handed to another user, the file is no longer written. A beat that looked at the file
    // before the hand-over may still replace it once, however late a loaded machine runs it;
    // the file is then handed over again. A heartbeat that ignores the owner replaces it every
    // time.
    auto foreign_untouched = [&](fs::file_time_type at) {
        struct stat st {};
        std::error_code ec;
        return ::stat(p.heartbeat_file.c_str(), &st) == 0 && st.st_uid == 65534u &&
               fs::last_write_time(p.heartbeat_file, ec) == at;
    };
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
        ASSERT_EQ(::chown(p.heartbeat_file.c_str(), 65534, 65534), 0);
        std::this_thread::sleep_for(100ms);
        const auto foreign = fs::last_write_time(p.heartbeat_file);
        kept = pw::testing::stays([&] { return foreign_untouched(foreign); }, 300ms);
    }
    EXPECT_TRUE(kept) << "the heartbeat went on replacing a file of another user";
}

// The context is built on its own thread with an 8 MiB stack; a failure there ends the process
// with one line on standard error and status 101, not an abort.
TEST(BuildContext, RunsOnAnEightMegabyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    auto main_id = std::this_thread::get_id();
    pw::AppConfig c = pw::build_context([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        other_thread = std::this_thread::get_id() != main_id;
        return pw::AppConfig{};
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(c.title, "PondWisp");
    EXPECT_EQ(pw::build_context().min_width, 900);
}

TEST(BuildContextDeathTest, FailureGivesOneLineAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* line = "^The generated application context panicked during its creation\n$";
    EXPECT_EXIT(pw::build_context([]() -> pw::AppConfig { throw std::runtime_error("invalid glob pattern"); }),
                ::testing::ExitedWithCode(101), line);
    EXPECT_EXIT(pw::build_context([]() -> pw::AppConfig { throw 42; }), ::testing::ExitedWithCode(101), line);
}
