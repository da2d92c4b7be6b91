// Test kind: gui
// reset_app from the real window's page: the marker is written, the application restarts
// through the framework's exit path (the same program image comes back), and the next start's
// database opening wipes the database and the certificate store.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/database.hpp"
#include "framework/assets.hpp"
#include "db/repositories.hpp"
#include "support/ids.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/framework_display.hpp"
#include "testing/db_fixtures.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "support/log_targets.hpp"

namespace fs = std::filesystem;

namespace {

// Carries the test's root directory across the restart in the environment. Its presence also tells
// the restarted program that it is the second life.
constexpr const char* kRootVariable = "PW_RESET_E2E_ROOT";

// The page only loads the module script; all the work is done there.
const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>PondWisp reset</title>
<script type="module" crossorigin src="/assets/app.js"></script>
</head><body>reset</body></html>)";

// The favourite and the certificates come first, so that the reset has something to wipe. A
// successful reset_app does not answer, so the line after it runs only if the restart failed to
// happen. Any exception ends in test_failed as well.
const char* kScript = R"(
const b = window.__PONDWISP__;
try {
  await b.invoke('add_favorite_port', { request: { port: 3999, name: 'before the reset' } });
  if ((await b.invoke('init_certificates')) !== true) throw new Error('init_certificates');
  await b.invoke('reset_app');
  await b.invoke('test_failed', { why: 'reset_app answered' });
} catch (e) {
  await b.invoke('test_failed', { why: String(e) });
}
)";

// The program's own argument list, for the restart.
std::vector<std::string> own_arguments() {
    // Linux lists the arguments here with a NUL after each one, so "a\0b\0" yields "a" and "b". An
    // empty argument is kept as an empty string.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

// The first life: the page fills the database and the store, then asks for the reset.
void first_life(const fs::path& root) {
    fs::create_directories(root);
    auto page = std::make_shared<pw::AssetTable>();
    page->insert("/index.html", kPage);
    page->insert("/assets/app.js", kScript);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv(kRootVariable, root.c_str(), 1);

    pw::AppConfig cfg;
    cfg.assets = page;
    cfg.data_dir = root / "data";
    pw::App app(cfg);
    auto config = std::make_shared<pw::commands::CommandsConfig>();
    // Keeps the mirror copies inside the test's root, where the final cleanup removes them.
    config->certs.mirror_dir = root / "mirror";
    // The commands find these objects through the application, so they are all handed over before
    // run starts the page.
    app.manage(std::make_shared<pw::AppState>(pw::routes_file_ops(root / "routes")));
    app.manage(pw::TunnelManager::create(app.handle().executor(), "ws://127.0.0.1:9"));
    app.manage(std::make_shared<pw::CertServiceState>());
    app.manage(std::make_shared<pw::WebhookServiceState>(pw::WebhookServiceConfig{0}));
    app.manage(config);
    // Opened before the page can call add_favorite_port, which needs it.
    ASSERT_TRUE(pw::testing::open_test_database(root / "data"));

    // Filled by the command handler below, which holds it by reference, and read once run has
    // returned.
    std::string failure;
    // Only test_failed is handled here: it keeps the reason and ends the application. Any other
    // command goes to the real dispatcher, so reset_app runs as it does in the program.
    app.on_command([&](const pw::AppHandle& h, pw::Invocation& inv) {
        if (inv.name != "test_failed") return pw::dispatch_command(h, inv);
        failure = inv.args.dump();
        h.exit();
        return true;
    });
    // The file outlives the restart. The second life reads it as proof that the exit event was
    // delivered before the program came back.
    app.on_run_event([root](const pw::AppHandle&, pw::RunEvent e) {
        if (e == pw::RunEvent::Exit) std::ofstream(root / "exit-event") << "seen";
    });
    // A limit on the whole first life: if the page hangs, exit makes run return and the failure
    // below is reported. The thread holds its own copy of the handle and is detached, since
    // nothing joins it.
    std::thread([h = app.handle()] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        h.exit();  // the page never got as far as the restart
    }).detach();

    // The restarted program gets the same arguments, test filter included, and so arrives at this
    // test again. The argv pointers refer into these strings, which must stay unchanged while run
    // is active.
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = app.run(static_cast<int>(args.size()), argv.data());
    // A restart does not return from run, so reaching this line is a failure in itself.
    ADD_FAILURE() << "the application did not restart (status " << status << "): " << failure;
}

// The second life: the same program again, as the next start finds the directory.
void second_life(const fs::path& root) {
    ::unsetenv(kRootVariable);
    fs::path data = root / "data";
    EXPECT_EQ(pw::testing::slurp(root / "exit-event"), "seen");
    // The reset only leaves a marker. Database and certificate key are still there at this point,
    // because the wipe waits for the next opening of the database.
    EXPECT_EQ(pw::testing::slurp(data / ".reset_pending"), "reset");
    EXPECT_TRUE(fs::exists(data / "pondwisp.db"));
    EXPECT_TRUE(fs::exists(data / "certs" / "ca" / "pondwisp-ca.key"));

    // Must be listening before the database is opened, since the line is logged during the
    // opening.
    pw::testing::LogCapture log(pw::log_targets::kDatabase);
    ASSERT_TRUE(pw::testing::open_test_database(data));
    EXPECT_TRUE(log.has("INFO Reset marker found, performing full reset")) << log.lines().size();
    // The marker is used up by the wipe; if it stayed, the next start would wipe again.
    EXPECT_FALSE(fs::exists(data / ".reset_pending"));
    EXPECT_FALSE(fs::exists(data / "certs"));
    auto favorites = pw::db::FavoritePortRepository::get_all();
    ASSERT_TRUE(favorites);
    EXPECT_TRUE(favorites->empty());
    std::error_code ec;
    // The error code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(root, ec);
}

}  // namespace

TEST(ResetEndToEnd, RestartsThroughTheExitPathAndTheNextStartWipesTheData) {
    if (!pw::testing::run_with_display()) return;
    // The variable's text is copied into a path for the call, so second_life can unset the
    // variable without losing its root.
    if (const char* root = std::getenv(kRootVariable)) return second_life(root);
    // The random suffix gives each run its own directory.
    first_life(fs::temp_directory_path() / ("pw-reset-e2e-" + pw::random_lower_alnum(10)));
}
