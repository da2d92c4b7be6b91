// Test kind: gui
// The real window under a display: the page loads from the application's scheme, calls a
// plugin command and an unknown one, receives an event emitted from a worker thread, keeps
// local storage, and runs no inline script. Saves a screenshot as a test artifact.
#include "framework/window.hpp"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <glib.h>
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "support/owned_files.hpp"
#include "testing/framework_display.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The inline script is there to be refused: it would set window.inlineRan, which the module script
// reports as a boolean. A module script runs only after the document is parsed, so #root exists by
// the time the script writes to it.
const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>PondWisp test</title>
<script type="module" crossorigin src="/assets/app.js"></script>
<script>window.inlineRan = true;</script>
<link rel="stylesheet" crossorigin href="/assets/app.css">
</head><body><div id="root">loading</div></body></html>)";

// The background is checked through its computed value, which shows that the sheet was applied and
// not merely requested: 0x63, 0x5b, 0xff is rgb(99, 91, 255).
const char* kCss = "body { background: #635bff; color: white; font: 48px sans-serif; margin: 0; }";

// The order matters: the onEvent callback is set first, then the listen command is awaited, and
// only then is the worker asked to emit, so none of the three events can come too early. The two
// expected rejections are kept as values for the test to compare. Any other exception lands in
// out.failure and the report is still sent, so the test fails with a reason instead of waiting for
// the time limit.
const char* kScript = R"(
const b = window.__PONDWISP__;
const out = {};
try {
  out.version = await b.invoke('plugin:app|version');
  out.secure = window.isSecureContext;
  localStorage.setItem('pondwisp_probe', 'kept');
  out.storage = localStorage.getItem('pondwisp_probe');
  out.inlineRan = !!window.inlineRan;
  await new Promise((r) => setTimeout(r, 500));
  out.background = getComputedStyle(document.body).backgroundColor;
  try { out.sheets = document.styleSheets[0].cssRules.length; } catch (e) { out.sheets = String(e); }
  const seen = [];
  const done = new Promise((resolve) => {
    b.onEvent((name, payload) => { if (name === 'test-event') seen.push(payload); if (seen.length === 3) resolve(); });
  });
  await b.invoke('plugin:event|listen', { event: 'test-event', target: { kind: 'Any' }, handler: 1 });
  await b.invoke('emit_from_worker', { count: 3 });
  await done;
  out.events = seen;
  try { await b.invoke('no_such_command', {}); } catch (e) { out.notFound = e; }
  try { await b.invoke('plugin:shell|execute', {}); } catch (e) { out.acl = e; }
  document.getElementById('root').textContent = 'PondWisp v' + out.version;
} catch (e) {
  out.failure = String(e);
}
await b.invoke('report', out);
)";

}  // namespace

// The page drives this test. run() holds the main loop while the script's calls arrive in the
// command handler; its last call, "report", starts a chain of resize, snapshot and size polling
// that ends in exit(). The assertions come after run() has returned, on what the callbacks stored.
TEST(FrameworkWindow, PageTalksToTheCore) {
    if (!pw::testing::run_with_display()) return;

    pw::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(dir);
    auto probe = std::make_shared<pw::AssetTable>();
    // The keys are the paths that the page names in its src and href.
    probe->insert("/index.html", kPage);
    probe->insert("/assets/app.js", kScript);
    probe->insert("/assets/app.css", kCss);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

    pw::AppConfig cfg;
    cfg.assets = probe;
    cfg.data_dir = dir / "app-data";
    pw::App app(cfg);

    // Starts as JSON null, so a page that never reported can be told from one that reported an
    // object.
    pw::ordered_json report;
    std::optional<pw::WindowInfo> info, after_shrink;
    bool snapshot_ok = false;
    std::string snapshot_error;
    fs::path artifacts = PW_TEST_ARTIFACTS;
    fs::create_directories(artifacts);
    fs::path png = artifacts / "shell-window-probe.png";
    // An image left by an earlier run would otherwise satisfy the PNG checks at the end.
    fs::remove(png);

    // Returning true claims the command; false leaves the name unclaimed, and for no_such_command
    // the page then expects the "not found" rejection.
    app.on_command([&](const pw::AppHandle& h, pw::Invocation& inv) {
        if (inv.name == "emit_from_worker") {
            int n = inv.args.value("count", 0);
            // The job may outlive this call, so it holds its own copies of the handle, the count
            // and the responder instead of using inv, which is a reference.
            boost::asio::post(h.executor(), [h, n, r = inv.responder] {
                // The text carries a closing script tag, U+2028, both kinds of quote and a tag,
                // which would break a payload pasted unescaped into script or markup. It must come
                // back unchanged.
                for (int i = 0; i < n; ++i)
                    (void)h.emit("test-event", pw::ordered_json{{"seq", i}, {"text", "</script>\u2028'\"<b>"}});
                (void)h.emit("not-listened", pw::ordered_json{{"x", 1}});
                r.resolve(nullptr);
            });
            return true;
        }
        if (inv.name == "report") {
            report = inv.args;
            inv.responder.resolve(nullptr);
            // Read before the resize is requested, so that it holds the configured 1200 x 800.
            info = pw::main_window_info(h);
            pw::resize_main_window(h, 400, 300);
            pw::snapshot_main_window(h, png, [&, h](pw::Result<void> r) {
                snapshot_ok = r.has_value();
                if (!r) snapshot_error = r.error().message;
                // The shrink goes through the X server: the size is read once it changed, or
                // after 5 s to fail with what it was.
                struct Poll {
                    pw::AppHandle h;
                    std::optional<pw::WindowInfo>* out;
                    int left;
                };
                // The timer takes a plain function pointer, so its state travels in a
                // heap-allocated Poll that the last tick deletes. Each tick stores the newest
                // size; 250 ticks of 20 ms make the 5 s. A missing window info counts as
                // unchanged.
                g_timeout_add(20, +[](gpointer p) -> gboolean {
                    auto* poll = static_cast<Poll*>(p);
                    *poll->out = pw::main_window_info(poll->h);
                    const bool changed = *poll->out && ((*poll->out)->width != 1200 || (*poll->out)->height != 800);
                    if (!changed && --poll->left > 0) return G_SOURCE_CONTINUE;
                    poll->h.exit();
                    delete poll;
                    return G_SOURCE_REMOVE;
                }, new Poll{h, &after_shrink, 250});
            });
            return true;
        }
        return false;
    });
    // Ends the loop if the page hangs; the null report then fails the test.
    g_timeout_add_seconds(60, +[](gpointer p) -> gboolean {
        static_cast<pw::App*>(p)->handle().exit();
        return G_SOURCE_REMOVE;
    }, &app);

    char arg0[] = "framework_window_test";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(app.run(1, argv), 0);

    // Fatal, because the lookups below need an object.
    ASSERT_FALSE(report.is_null()) << "the page never reported";
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_EQ(report.value("background", ""), "rgb(99, 91, 255)") << report.dump();
    EXPECT_EQ(report.value("version", ""), "0.1.30");
    EXPECT_EQ(report.value("secure", false), true);
    EXPECT_EQ(report.value("storage", ""), "kept");
    // The default is the failing value, so a missing key fails as well. The other lookups follow
    // the same rule.
    EXPECT_EQ(report.value("inlineRan", true), false) << "inline script ran despite the policy";
    EXPECT_EQ(report.value("notFound", ""), "Command no_such_command not found");
    EXPECT_EQ(report.value("acl", ""), "Command plugin:shell|execute not allowed by ACL");
    ASSERT_TRUE(report.contains("events"));
    ASSERT_EQ(report["events"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(report["events"][i]["seq"], i);
        EXPECT_EQ(report["events"][i]["text"], "</script>\u2028'\"<b>");
    }

    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 1200);
    EXPECT_EQ(info->height, 800);
    EXPECT_EQ(info->title, "PondWisp");
    EXPECT_EQ(info->uri, "pondwisp://localhost/");
    ASSERT_TRUE(after_shrink);
    EXPECT_EQ(after_shrink->width, 900);  // asked for 400x300: the minimum holds
    EXPECT_EQ(after_shrink->height, 600);

    ASSERT_TRUE(snapshot_ok) << snapshot_error;
    auto bytes = pw::read_file(png);
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), 24u);
    // A PNG file starts with one non-ASCII byte followed by these three letters.
    EXPECT_EQ(bytes->substr(1, 3), "PNG");
}

TEST(FrameworkWindow, TerminationSignalRunsTheExitPath) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(dir);
    auto page = std::make_shared<pw::AssetTable>();
    page->insert("/index.html", "<!doctype html><p>signal</p>");
    pw::AppConfig cfg;
    cfg.assets = page;
    pw::App app(cfg);
    std::vector<pw::RunEvent> events;
    bool setup_ran = false;
    app.on_setup([&](const pw::AppHandle&) { setup_ran = true; });
    app.on_run_event([&](const pw::AppHandle&, pw::RunEvent e) {
        events.push_back(e);
        // The signal goes to the test's own process. Its default action would kill the process
        // before any assertion, so reaching the checks with status 0 and an Exit event shows that
        // the signal became an ordinary exit.
        if (e == pw::RunEvent::Ready) ::kill(::getpid(), SIGTERM);
    });
    char arg0[] = "framework_window_test";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(app.run(1, argv), 0);
    EXPECT_TRUE(setup_ran);
    EXPECT_EQ(events, (std::vector<pw::RunEvent>{pw::RunEvent::Ready, pw::RunEvent::Exit}));
}

// The shipped interface in the real window: the embedded files, the fonts from the program,
// and the version that the sidebar asks the core for. Saves test-artifacts/shell-window.png.
TEST(FrameworkWindow, ShowsTheInterfaceWithTheCoreVersion) {
    if (!pw::testing::run_with_display()) return;
    fs::path dir = fs::temp_directory_path() / ("pw-shell-ui-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the page starts with fresh
    // storage.
    fs::remove_all(dir);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    pw::AppConfig cfg;  // the interface compiled into the program
    cfg.data_dir = dir / "app-data";
    pw::App app(cfg);

    fs::path artifacts = PW_TEST_ARTIFACTS;
    fs::create_directories(artifacts);
    // Shared by the timers and callbacks through a plain pointer; it stays valid because it lives
    // in the test's frame until after run() returns. An empty seen means still polling, and an
    // empty shot means that no snapshot was answered.
    struct Run {
        pw::App* app;
        fs::path png;
        std::string probe;
        std::string seen;
        std::optional<pw::Result<void>> shot;
    } run{&app, artifacts / "shell-window.png", R"JS((() => {
      // The onboarding overlay would cover the frame on a first start.
      if (localStorage.getItem('pondwisp_onboarding_completed') !== 'true') {
        localStorage.setItem('pondwisp_onboarding_completed', 'true');
        location.reload();
        return '';
      }
      const v = document.querySelector('[data-testid=app-version]');
      const h = document.querySelector('header h1');
      const fonts = ['400 14px Inter', '600 14px Inter'].every((f) => document.fonts.check(f));
      return [h ? h.textContent : '', v ? v.textContent : '', fonts ? 'fonts' : ''].join('|');
    })())JS"};
    fs::remove(run.png);
    // On a timeout seen and shot stay empty, which the checks after run() turn into failures.
    g_timeout_add_seconds(60, +[](gpointer p) -> gboolean {
        static_cast<Run*>(p)->app->handle().exit();
        return G_SOURCE_REMOVE;
    }, &run);
    // Polls the page until the frame shows the version in the bundled font, then shoots.
    g_timeout_add(200, +[](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        // Stops the polling once a result is accepted.
        if (!r->seen.empty()) return G_SOURCE_REMOVE;
        auto h = r->app->handle();
        pw::evaluate_in_main_window(h, r->probe, [r, h](pw::Result<std::string> v) {
            // Evaluation answers later, so several polls can be under way at once. The second look
            // at seen lets just the first good answer schedule a snapshot.
            if (!v || !r->seen.empty()) return;
            // The first poll on fresh storage sets the onboarding flag, reloads and yields an
            // empty string, which fails here, so the next tick tries again.
            if (v->find("v0.1.30") == std::string::npos || v->find("fonts") == std::string::npos) return;
            r->seen = *v;
            g_timeout_add(600, +[](gpointer q) -> gboolean {  // the fade-in settles
                auto* rr = static_cast<Run*>(q);
                auto hh = rr->app->handle();
                pw::snapshot_main_window(hh, rr->png, [rr, hh](pw::Result<void> res) {
                    rr->shot = res;
                    hh.exit();
                });
                return G_SOURCE_REMOVE;
            }, r);
        });
        return G_SOURCE_CONTINUE;
    }, &run);

    char arg0[] = "framework_window_test";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(app.run(1, argv), 0);
    // The result arrives as JSON text, hence the quotes inside the expected string.
    EXPECT_EQ(run.seen, "\"Dashboard|v0.1.30|fonts\"");
    ASSERT_TRUE(run.shot) << "the interface never showed the version";
    // The outer optional says whether a snapshot was answered, the inner result whether it
    // succeeded.
    ASSERT_TRUE(*run.shot) << run.shot->error().message;
    auto bytes = pw::read_file(run.png);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(1, 3), "PNG");
    fs::remove_all(dir);
}
