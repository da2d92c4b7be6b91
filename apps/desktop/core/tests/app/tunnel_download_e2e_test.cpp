// Test kind: e2e
// The application as it runs, its window under Xvfb with the shipped interface, its tunnels on
// the test tunnel server program: a request through a tunnel's public URL shows in the
// tunnel inspector, and its Download button, clicked with the pointer, saves the traffic as
// JSON where the user says in the save dialog. Screenshot: test-artifacts/window-tunnel-download.png.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.hpp"
#include "testing/app_isolated_core.hpp"
#include "support/owned_files.hpp"
#include "testing/framework_gtk_driver.hpp"
#include "testing/framework_display.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "tunnel/tunnel_setting.hpp"

namespace fs = std::filesystem;
namespace gtk = pw::testing::gtk;
using namespace std::chrono_literals;
using pw::ordered_json;

namespace {

// A click on the element a script expression gives, with the pointer.
::testing::AssertionResult click(const pw::AppHandle& h, const std::string& element) {
    std::optional<std::pair<int, int>> at;
    if (!gtk::pump_until([&] { return (at = gtk::element_centre(h, element)).has_value(); }, 30s))
        return ::testing::AssertionFailure() << "not on the page: " << element;
    if (!gtk::click_at(*at)) return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TunnelInspectorDownload, SavesTheTrafficWhereTheUserChooses) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::TempDir dir;
    const fs::path root = dir.path();
    pw::testing::TunnelServerProcess server({"--tls-dir", (root / "tunnel-ca").string()});
    ASSERT_TRUE(server.ready()) << server.ready_line;
    pw::testing::LocalTarget target;
    pw::testing::use_test_tunnel_server(server.server_url, server.ca_file, root);

    pw::AppConfig ac;
    ac.data_dir = root / "data";
    pw::App app(ac);
    auto cfg = std::make_shared<pw::CoreConfig>();
    pw::testing::isolate_core(*cfg, root);
    const fs::path saved = root / "chosen" / "shop-traffic.json";
    fs::create_directories(saved.parent_path());
    std::string suggested;
    pw::testing::CurlResult delivery;
    const pw::AppHandle handle = app.handle();

    auto script = [&](const pw::AppHandle& h) {
        // The onboarding overlay covers a first start.
        ASSERT_TRUE(gtk::wait_for_page(h, "location.href.startsWith('pondwisp:') && document.readyState === 'complete'", 60s));
        auto reload = gtk::eval(h, "window.reloading = true, localStorage.setItem('pondwisp_onboarding_completed', 'true'),"
                                   " setTimeout(() => location.reload(), 0), 1");
        ASSERT_TRUE(reload) << reload.error().message;
        ASSERT_TRUE(gtk::wait_for_page(h, "!window.reloading && document.querySelector('[data-testid=app-version]')", 60s));

        auto domain = gtk::invoke(h, "create_domain",
                                  {{"request", {{"name", "shop"}, {"targetHost", "127.0.0.1"}, {"targetPort", target.port()}}}});
        ASSERT_TRUE(domain) << domain.error().message;
        auto tunnel = gtk::invoke(h, "create_tunnel", {{"domainId", (*domain)["id"]}});
        ASSERT_TRUE(tunnel) << tunnel.error().message;

        // Tunnels, then the card's Inspect, as a person clicks them.
        ASSERT_TRUE(click(h, "document.querySelector('nav[aria-label=Main] a[href=\"/tunnels\"]')"));
        const std::string card = "document.querySelector('[data-testid=tunnel-card]')";
        ASSERT_TRUE(gtk::wait_for_page(h, card + " && " + card + ".textContent.includes('Connected')", 60s));
        auto url = gtk::eval(h, "document.querySelector('[data-testid=public-url]').innerText");
        ASSERT_TRUE(url);
        ASSERT_TRUE(click(h, "[...document.querySelectorAll('[data-testid=tunnel-card] button')]"
                             ".find((b) => b.textContent.includes('Inspect'))"));
        ASSERT_TRUE(gtk::wait_for_page(h, "document.body.innerText.includes('Waiting for requests...')"));

        delivery = pw::testing::curl({"-H", "Content-Type: application/json", "--data-binary", R"({"item":"lamp"})",
                                      ordered_json::parse(*url).get<std::string>() + "/echo/orders?ref=window"});
        ASSERT_TRUE(gtk::wait_for_page(h, "document.querySelector('[data-testid=traffic-row]')"));

        ASSERT_TRUE(click(h, "document.querySelector('button[aria-label=Download]')"));
        GtkWidget* dlg = gtk::wait_for_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
        ASSERT_TRUE(dlg) << "Download showed no save dialog";
        if (char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dlg))) {
            suggested = name;
            g_free(name);
        }
        EXPECT_TRUE(gtk::wait_all_drawn());
        EXPECT_TRUE(gtk::shoot_screen(fs::path(PW_TEST_ARTIFACTS) / "window-tunnel-download.png"));
        ASSERT_TRUE(gtk::answer_save_chooser(saved));
        ASSERT_TRUE(gtk::pump_until([&] {
            auto text = pw::read_file(saved);
            return text && ordered_json::accept(*text);
        }, 20s)) << "the traffic was not saved";
    };
    // The steps run from the main loop itself, not from the application's queue of main-thread
    // work, whose later items (the page's answers among them) would wait for them.
    std::function<void()> steps = [&] {
        script(handle);
        handle.exit();
    };
    cfg->services_started = [&steps](const pw::StartedServices&) {
        g_idle_add(+[](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        }, &steps);
    };
    app.manage(cfg);
    pw::assemble_app(app, pw::WebhookServiceConfig{0});
    g_timeout_add_seconds(240, +[](gpointer p) -> gboolean {
        ADD_FAILURE() << "the test ran out of time";
        static_cast<pw::App*>(p)->handle().exit();
        return G_SOURCE_REMOVE;
    }, &app);

    char arg0[] = "tunnel_download_e2e_test";
    char* argv[] = {arg0, nullptr};
    const int status = app.run(1, argv);
    g_source_remove_by_user_data(&app);
    ::unsetenv(pw::kTestTunnelServerEnv);
    ::unsetenv(pw::kTestTunnelCaEnv);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivery.status, 200u) << delivery.stderr_text;
    EXPECT_EQ(suggested, "tunnel-traffic.json");

    auto text = pw::read_file(saved);
    ASSERT_TRUE(text);
    auto entries = ordered_json::parse(*text, nullptr, false);
    ASSERT_TRUE(entries.is_array()) << *text;
    ASSERT_EQ(entries.size(), 1u) << *text;
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["path"], "/echo/orders?ref=window");
    EXPECT_EQ(entries[0]["status"], 200);
    EXPECT_EQ(entries[0]["requestBody"], "eyJpdGVtIjoibGFtcCJ9");  // the body in Base64, as the tunnel reports it
}
