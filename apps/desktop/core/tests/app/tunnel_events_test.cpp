// The tunnel event pump: exact event names, payloads and key order, in channel order.
#include "app/tunnel_events.hpp"

#include <gtest/gtest.h>
#include <mutex>

#include "framework/app.hpp"
#include "testing/io_pool.hpp"

namespace {

// Keeps each event as one line, its name, a space and the compact JSON. Payloads are ordered_json,
// so comparing the strings checks key order too. The mutex guards only the appends: the test reads
// the lines without it, once forwarding has returned.
struct RecordingSink : pw::EventSink {
    std::mutex mu;
    std::vector<std::string> lines;
    void emit(std::string_view e, const pw::ordered_json& p) override {
        std::lock_guard lk(mu);
        lines.push_back(std::string(e) + " " + p.dump());
    }
};

using Item = std::pair<std::string, pw::TunnelEvent>;

}  // namespace

TEST(AppTunnelEvents, EveryKindInOrder) {
    namespace ev = pw::tunnel_event;
    pw::App app;
    auto sink = std::make_shared<RecordingSink>();
    app.set_event_sink(sink);
    // Room for 100 items lets all six sends below succeed before anything receives.
    auto [tx, rx] = pw::make_channel<Item>(100);
    // Fields not set here show their defaults in the expected JSON, such as null for durationMs
    // and 0 for requestSize.
    pw::TunnelTrafficEntry entry;
    entry.id = "e1";
    entry.tunnel_id = "t1";
    entry.timestamp = "2026-01-01T00:00:00+00:00";
    entry.method = "GET";
    entry.path = "/";
    entry.status = 200;
    ASSERT_TRUE(tx.try_send({"t1", ev::StateChanged{pw::TunnelState::connecting, std::nullopt}}));
    ASSERT_TRUE(tx.try_send({"t1", ev::Connected{"https://x-abc123.example"}}));
    ASSERT_TRUE(tx.try_send({"t1", ev::TrafficEntry{entry}}));
    ASSERT_TRUE(tx.try_send({"t2", ev::Disconnected{"User disconnected"}}));
    ASSERT_TRUE(tx.try_send({"t2", ev::Error{"boom"}}));
    ASSERT_TRUE(tx.try_send({"bad id", ev::StateChanged{pw::TunnelState::error, std::string("x")}}));
    {
        // The moved-to sender dies at the closing brace, which closes the channel. Forwarding then
        // drains the queued items and ends; with a sender still alive, run_coro would keep
        // waiting.
        auto drop = std::move(tx);
    }
    pw::testing::run_coro(pw::forward_tunnel_events(app.handle(), std::move(rx)));

    const std::string entry_json =
        R"({"id":"e1","tunnelId":"t1","timestamp":"2026-01-01T00:00:00+00:00","method":"GET","path":"/",)"
        R"("status":200,"durationMs":null,"requestHeaders":{},"requestBody":null,"responseHeaders":{},)"
        R"("responseBody":null,"requestSize":0,"responseSize":null})";
    // Each item gives its tunnel's own event first, then the general one, so five items give ten
    // lines and the last gives one, eleven in all. Spelling differs between the two: public_url in
    // the first, publicUrl in the second.
    std::vector<std::string> want = {
        R"(tunnel:t1 {"type":"stateChanged","state":"connecting","message":null})",
        R"(tunnel-state-changed {"errorMessage":null,"state":"connecting","tunnelId":"t1"})",
        R"(tunnel:t1 {"type":"connected","public_url":"https://x-abc123.example"})",
        R"(tunnel-state-changed {"publicUrl":"https://x-abc123.example","state":"connected","tunnelId":"t1"})",
        R"(tunnel:t1 {"type":"trafficEntry","entry":)" + entry_json + "}",
        "tunnel-traffic " + entry_json,
        R"(tunnel:t2 {"type":"disconnected","reason":"User disconnected"})",
        R"(tunnel-state-changed {"errorMessage":"User disconnected","state":"disconnected","tunnelId":"t2"})",
        R"(tunnel:t2 {"type":"error","message":"boom"})",
        R"(tunnel-state-changed {"errorMessage":"boom","state":"error","tunnelId":"t2"})",
        // An id that makes no valid event name loses only its own event.
        R"(tunnel-state-changed {"errorMessage":"x","state":"error","tunnelId":"bad id"})",
    };
    EXPECT_EQ(sink->lines, want);
}
