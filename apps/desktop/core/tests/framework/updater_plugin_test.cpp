// Test kind: integration
// The updater operations as the page calls them: "plugin:updater|check", then
// "plugin:updater|download_and_install" with a progress channel, against a loopback HTTPS server.
#include "framework/app.hpp"

#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "support/base64.hpp"
#include "testing/files.hpp"
#include "testing/io_pool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/updater_server.hpp"

namespace pw {
namespace {

using namespace std::chrono_literals;

// Drives the updater inside the test process, with the server, the CA and the signing key created
// per test. Each operation goes through call(), which blocks on a future until the Responder
// answers, or fails after 30 seconds. The order matters: check returns a rid, and
// download_and_install needs that rid together with a channel string. Progress does not come back
// in the answer but as events, which the sink collects for comparison once the install is done.
Result<ordered_json> call(const AppHandle& app, std::string name, ordered_json args = ordered_json::object()) {
    auto p = std::make_shared<std::promise<Result<ordered_json>>>();
    auto f = p->get_future();
    app.invoke(Invocation{std::move(name), std::move(args), Responder([p](Result<ordered_json> r) { p->set_value(std::move(r)); })});
    if (f.wait_for(30s) != std::future_status::ready) return fail("no answer");
    return f.get();
}

// Keeps payloads as JSON so that single fields can be checked. The lock is there because progress
// may be emitted from a worker thread.
struct Events : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, ordered_json>> seen;
    void emit(std::string_view e, const ordered_json& p) override {
        std::lock_guard lk(mu);
        seen.emplace_back(std::string(e), p);
    }
};

TEST(UpdaterPlugin, ChecksAndInstallsWithProgressOnTheChannel) {
    auto ca = testing::TestCa::create();
    testing::UpdateServer server(ca);
    auto signer = testing::TestSigner::generate();
    testing::TempDir dir{"pw-update"};
    auto program = dir / "pondwisp-desktop";
    testing::spit(program, "old");
    // 102400 bytes, the contentLength expected in the Started message.
    std::string payload(100 * 1024, 'n');
    ordered_json manifest = {{"version", "0.2.0"},
                             {"notes", "New"},
                             {"pub_date", "2026-12-16T12:00:00Z"},
                             {"platforms", {{"linux-x86_64", {{"url", server.url("/p")}, {"signature", base64_encode(signer.sign(payload))}}}}}};
    server.set("/update.json", {200, manifest.dump()});
    server.set("/p", {200, payload});

    AppConfig cfg;
    cfg.worker_threads = 2;
    cfg.updater.endpoint = server.url("/update.json");
    cfg.updater.pubkey = signer.public_key_setting();
    // The server's certificate comes from a CA made for this test, which the system's own store
    // does not know.
    cfg.updater.tls = ca.client_context();
    // Points the install at the temporary file, whose content can be compared before and after.
    cfg.updater.install_path = program;
    App app(cfg);
    auto events = std::make_shared<Events>();
    app.set_event_sink(events);
    auto h = app.handle();

    auto found = call(h, "plugin:updater|check", ordered_json::object());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ((*found)["currentVersion"], "0.1.30");
    EXPECT_EQ((*found)["version"], "0.2.0");
    auto rid = (*found)["rid"];

    // Each call lacks one of the two arguments: first a valid channel, then the rid. Both must
    // fail before anything is written, and the rid must stay usable, since the real install below
    // passes the same one.
    EXPECT_EQ(call(h, "plugin:updater|download_and_install", {{"onEvent", "x"}, {"rid", rid}}).error().message,
              "onEvent is not a channel");
    EXPECT_EQ(call(h, "plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:9"}}).error().message,
              "missing the update's rid");
    EXPECT_EQ(testing::slurp(program), "old");

    // The number after the prefix is the channel's id, which comes back as "id" in every event
    // below.
    auto done = call(h, "plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:9"}, {"rid", rid}});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, nullptr);
    EXPECT_EQ(testing::slurp(program), payload);

    std::lock_guard lk(events->mu);
    // Started, Finished and at least one piece between them.
    ASSERT_GE(events->seen.size(), 3u);
    std::uint64_t sum = 0;
    // Position decides what is expected: the first is Started, the last Finished, and the rest add
    // up to the payload's size. An event under another name fails the test.
    for (std::size_t i = 0; i < events->seen.size(); ++i) {
        auto& [name, p] = events->seen[i];
        ASSERT_EQ(name, "__channel__");
        ASSERT_EQ(p["id"], 9);
        auto& m = p["message"];
        if (i == 0) EXPECT_EQ(m, ordered_json::parse(R"({"event":"Started","data":{"contentLength":102400}})"));
        else if (i + 1 == events->seen.size()) EXPECT_EQ(m, ordered_json::parse(R"({"event":"Finished"})"));
        else sum += m["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, payload.size());
}

TEST(UpdaterPlugin, TheBuiltProgramHoldsNoKey) {
    // As built here, without a release key: every update is refused, none is offered.
    App app;
    // The App has its default settings, whereas the test above supplies a key through AppConfig.
    // The error comes from check itself, so the page never gets a rid to install with.
    auto r = call(app.handle(), "plugin:updater|check");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No update public key is configured");
}

}  // namespace
}  // namespace pw
