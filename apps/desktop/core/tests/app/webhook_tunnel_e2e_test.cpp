// Test kind: e2e
// The application as it runs, its window under Xvfb, pointed at the test tunnel server
// program over wss through the test setting: a webhook made through the command bridge is
// published on its public URL, and a delivery POSTed there gets the automatic answer and is
// stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/startup.hpp"
#include "testing/app_isolated_core.hpp"
#include "tunnel/tunnel_setting.hpp"
#include "testing/framework_display.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/webhook_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pw::ordered_json;

namespace {

// One command through the same entry the page's bridge uses, on the main thread.
pw::Result<ordered_json> call(const pw::AppHandle& app, const std::string& name, ordered_json args = ordered_json::object()) {
    // Shared ownership is needed because the posted lambda and the responder can outlive this
    // call. After a timeout the function returns, and a late answer must still find a live promise
    // to set.
    auto answer = std::make_shared<std::promise<pw::Result<ordered_json>>>();
    auto done = answer->get_future();
    app.post_to_main([app, name, args, answer] {
        pw::Invocation inv;
        inv.name = name;
        inv.args = args;
        inv.responder = pw::Responder([answer](pw::Result<ordered_json> r) { answer->set_value(std::move(r)); });
        app.invoke(std::move(inv));
    });
    // This blocks the calling thread, so it must not be used on the main thread, where the posted
    // lambda would then never get its turn. A timeout comes back as an ordinary failed result that
    // names the command.
    if (done.wait_for(60s) != std::future_status::ready) return pw::fail("no answer to " + name);
    return done.get();
}

}  // namespace

// app.run holds the main thread until exit, so a second thread plays the user. It fills the locals
// declared before it, and the checks on them wait until the loop has ended and the thread is
// joined.
TEST(WebhookThroughTheTunnel, ADeliveryToThePublicUrlIsAnsweredAndStored) {
    // A false answer ends the body here, before any server or app has been made.
    if (!pw::testing::run_with_display()) return;
    pw::testing::TempDir dir;
    const fs::path root = dir.path();
    // The server keeps its TLS files under the test's own directory. Its ready line goes into the
    // failure message, as nothing below can work without it.
    pw::testing::TunnelServerProcess server({"--tls-dir", (root / "tunnel-ca").string()});
    ASSERT_TRUE(server.ready()) << server.ready_line;
    pw::testing::use_test_tunnel_server(server.server_url, server.ca_file, root);

    pw::AppConfig ac;
    ac.data_dir = root / "data";
    pw::App app(ac);
    auto cfg = std::make_shared<pw::CoreConfig>();
    pw::testing::isolate_core(*cfg, root);
    auto started = std::make_shared<std::promise<void>>();
    // The callback holds its own reference to the promise. It may run only once, since a second
    // set_value on the same promise throws.
    cfg->services_started = [started](const pw::StartedServices&) { started->set_value(); };
    app.manage(cfg);
    pw::assemble_app(app, pw::WebhookServiceConfig{0});
    const pw::AppHandle handle = app.handle();

    // Each result starts as a failure, so a step the driver never reached shows up below as "not
    // run".
    pw::Result<ordered_json> created = pw::fail("not run"), requests = pw::fail("not run"),
                             listed = pw::fail("not run");
    pw::testing::CurlResult delivery;
    std::thread driver([&] {
        if (started->get_future().wait_for(60s) == std::future_status::ready) {
            created = call(handle, "create_webhook", {{"name", "e2e"}, {"autoResponseStatus", 202},
                                                      {"autoResponseHeaders", {{"Content-Type", "application/json"}}},
                                                      {"autoResponseBody", R"({"queued":true})"}});
            if (created && (*created)["publicUrl"].is_string()) {
                // The public URL already ends in the webhook's id, so the POST goes to
                // /<id>/hooks/paid. The stored path is expected to be /hooks/paid, without the id.
                const std::string url = (*created)["publicUrl"];
                delivery = pw::testing::curl(
                    {"-H", "Content-Type: application/json", "--data-binary", R"({"event":"paid"})", url + "/hooks/paid"});
                // Asked only after curl has returned, so the delivery must be stored by the time
                // its sender has been answered.
                requests = call(handle, "get_webhook_requests", {{"webhookId", (*created)["id"]}});
                listed = call(handle, "list_webhooks");
            }
        }
        // This stands outside both conditions so that a failed start or a failed creation still
        // ends app.run. Otherwise the main thread would never reach the join.
        handle.exit();  // every step above waits at most 60 s
    });
    char arg0[] = "webhook_tunnel_e2e_test";
    char* argv[] = {arg0, nullptr};
    const int status = app.run(1, argv);
    // The join makes the driver's writes visible here, so the results can be read without a lock.
    driver.join();
    ::unsetenv(pw::kTestTunnelServerEnv);
    ::unsetenv(pw::kTestTunnelCaEnv);
    EXPECT_EQ(status, 0);

    ASSERT_TRUE(created) << created.error().message;
    const std::string id = (*created)["id"];
    EXPECT_EQ((*created)["publicUrl"],
              "http://" + id + ".tunnel.localhost:" + std::to_string(server.public_port) + "/" + id);
    EXPECT_EQ(delivery.status, 202u) << delivery.stderr_text;
    EXPECT_EQ(delivery.header("content-type"), "application/json");
    EXPECT_EQ(delivery.body, R"({"queued":true})");
    ASSERT_TRUE(requests) << requests.error().message;
    // Exactly one entry, so the single POST was neither lost nor recorded twice. The indexing
    // below also relies on it.
    ASSERT_EQ(requests->size(), 1u) << requests->dump();
    EXPECT_EQ((*requests)[0]["method"], "POST");
    EXPECT_EQ((*requests)[0]["path"], "/hooks/paid");
    EXPECT_EQ((*requests)[0]["bodyPreview"], R"({"event":"paid"})");
    EXPECT_EQ((*requests)[0]["responseStatus"], 202);
    EXPECT_EQ((*requests)[0]["sourceIp"], "127.0.0.1");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["requestCount"], 1);
    EXPECT_EQ((*listed)[0]["publicUrl"], (*created)["publicUrl"]);
}
