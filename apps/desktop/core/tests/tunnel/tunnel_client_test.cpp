// Test kind: integration
#include "tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/eventually.hpp"
#include "support/log_targets.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// Fixture for one client between a test server and a local HTTP target. A test calls make_server
// first, as the client needs its URL, then make_client and connect, or open() for the last two.
// Members are destroyed in reverse order, so the event log and the client go before the server,
// the target and the pool they work with.
class TunnelClientTest : public ::testing::Test {
protected:
    IoPool pool{2};
    LocalTarget target;
    TestCa ca = TestCa::create();
    std::unique_ptr<TestTunnelServer> server;
    std::unique_ptr<TunnelClient> client;
    std::unique_ptr<EventLog> events;
    // Read when make_client runs, so a test has to change them before that call.
    TunnelOptions options;

    // Makes the client trust the fixture's own CA, which signs the leaf of the TLS server.
    void SetUp() override { options.tls = ca.client_context(); }

    // Without tls the server gets a null context and speaks plain WebSocket. A negative issued
    // moves the leaf's issue time into the past.
    void make_server(bool tls = true, const std::string& leaf_name = "localhost", std::chrono::seconds issued = 0s) {
        server = std::make_unique<TestTunnelServer>(tls ? TestCa::server_context(ca.issue(leaf_name, issued)) : nullptr);
    }
    void make_client(const std::string& ws_url, std::uint16_t local_port = 0) {
        // Each client gets a new channel and a new log, so summaries() starts from an empty list
        // after every make_client.
        auto [tx, rx] = make_channel<TunnelEvent>(options.event_capacity);
        client = std::make_unique<TunnelClient>(
            pool.executor(),
            TunnelConfig{"tun-1", ws_url, "myapp-k3x9q2", "127.0.0.1", local_port ? local_port : target.port()},
            std::move(tx), options);
        events = std::make_unique<EventLog>(pool.executor(), std::move(rx));
    }
    // These four run a client coroutine on the pool and wait for its result, which lets the tests
    // read as plain sequential code.
    void connect() { pool.run(client->connect()); }
    void disconnect() { pool.run(client->disconnect()); }
    TunnelState state() { return pool.run(client->state()); }
    std::optional<std::string> url() { return pool.run(client->public_url()); }

    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (const auto& e : events->events()) out.push_back(event_summary(e));
        return out;
    }
    // Compares the whole summary, so an event whose text varies needs a prefix test on summaries()
    // instead.
    bool wait_summary(const std::string& s, std::chrono::milliseconds t = 5s) {
        return events->wait_for([&](const ordered_json& e) { return event_summary(e) == s; }, t).has_value();
    }
    // Connects through the server and waits for "connected".
    std::shared_ptr<ServerConnection> open(const std::string& public_url = "https://myapp-k3x9q2.pondwisp.dev") {
        make_client(server->url() + "/ws/connect");
        connect();
        auto conn = server->wait_connection();
        // Failure is returned as null because ASSERT macros work only in functions returning void;
        // the calling test asserts on the result.
        if (!conn) return nullptr;
        conn->send_connected(public_url);
        if (!wait_summary("connected(" + public_url + ")")) return nullptr;
        return conn;
    }
};

}  // namespace

// Takes one connection through its whole life. The steps build on each other: the event list
// checked at the end depends on exactly what was sent before.
TEST_F(TunnelClientTest, ConnectsOverVerifiedTlsAndAnswersEveryFrameKind) {
    LogCapture logs(pw::log_targets::kTunnelClient);
    make_server();
    make_client(server->url() + "/ws/connect");
    EXPECT_EQ(state(), TunnelState::disconnected);
    connect();
    auto conn = server->wait_connection();
    ASSERT_TRUE(conn);
    // The client adds the configured subdomain to the URL as a query.
    EXPECT_EQ(conn->target, "/ws/connect?subdomain=myapp-k3x9q2");
    EXPECT_EQ(conn->headers["host"], "localhost:" + std::to_string(server->port()));
    EXPECT_FALSE(conn->headers.contains("authorization"));
    ASSERT_TRUE(wait_summary("stateChanged(connecting,null)"));
    EXPECT_EQ(state(), TunnelState::connecting);
    // An open WebSocket is not enough: the state stays connecting and the URL empty until the
    // server's connected frame arrives.
    EXPECT_EQ(url(), std::nullopt);
    EXPECT_TRUE(logs.contains("INFO Connecting to tunnel: " + server->url() + "/ws/connect?subdomain=myapp-k3x9q2"));

    conn->send_connected("https://pub.example");
    ASSERT_TRUE(wait_summary("connected(https://pub.example)"));
    EXPECT_EQ(state(), TunnelState::connected);
    EXPECT_EQ(url(), "https://pub.example");

    // A pushed request: traffic entry, then the response frame with its keys in order.
    conn->send_request("req-1", "get", "/echo/x?y=1", {{"Accept", "text/plain"}, {"Host", "pub.example"}});
    auto resp = conn->next_text();
    ASSERT_TRUE(resp);
    auto rj = ordered_json::parse(*resp);
    std::vector<std::string> keys;
    // ordered_json keeps the order of the text it parsed, so this list shows the order of the keys
    // on the wire.
    for (auto& [k, v] : rj.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "requestId", "status", "headers", "body"}));
    EXPECT_EQ(rj["requestId"], "req-1");
    EXPECT_EQ(rj["status"], 200);
    EXPECT_EQ(rj["body"], nullptr);  // the echo of no body
    // The request said "get", yet the target saw "GET"; the log line checked at the end keeps the
    // method as it was received.
    EXPECT_EQ(rj["headers"]["x-method"], "GET");
    ASSERT_TRUE(wait_summary("trafficEntry"));
    EXPECT_EQ(target.requests().at(0).target, "/echo/x?y=1");

    // Server pings are answered at once with the same timestamp, negative ones too.
    conn->send_ping(7);
    // Compared as raw text, which also fixes the key order and the absence of spaces.
    EXPECT_EQ(conn->next_text(), R"({"type":"pong","timestamp":7})");
    conn->send_ping(-12);
    EXPECT_EQ(conn->next_text(), R"({"type":"pong","timestamp":-12})");

    // Things that are skipped keep the connection.
    conn->send_text("not json");
    conn->send_text(R"({"type":"mystery"})");
    // A valid ping followed by a second JSON value has to be skipped whole; a pong for timestamp 1
    // would turn up in the check below.
    conn->send_text(R"({"type":"ping","timestamp":1}{"x":1})");
    conn->send_text(R"({"type":"response","requestId":"z","status":200,"headers":{},"body":null})");
    conn->send_text(R"({"type":"pong","timestamp":5})");
    conn->send_binary("\x01\x02");
    conn->send_protocol_ping();
    // next_text gives the next text frame, so getting the pong for 8 here shows that none of the
    // seven frames before it drew a text answer.
    conn->send_ping(8);
    EXPECT_EQ(conn->next_text(), R"({"type":"pong","timestamp":8})");
    EXPECT_TRUE(logs.contains("WARN Failed to parse message: "));
    EXPECT_TRUE(logs.contains("DEBUG Received pong from server"));

    // An error frame is reported and the connection stays.
    conn->send_error("quota exceeded");
    ASSERT_TRUE(wait_summary("error(quota exceeded)"));
    EXPECT_EQ(state(), TunnelState::connected);
    conn->send_ping(9);
    EXPECT_EQ(conn->next_text(), R"({"type":"pong","timestamp":9})");

    disconnect();
    EXPECT_EQ(state(), TunnelState::disconnected);
    EXPECT_EQ(url(), std::nullopt);
    ASSERT_TRUE(conn->wait_ended());
    EXPECT_TRUE(conn->got_close_frame());
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)"));
    auto all = summaries();
    // The disconnected event and the task's closing event may come in either order.
    std::vector<std::string> head(all.begin(), all.begin() + 5);
    // One request makes one traffic entry, while pings and skipped frames make no event, so these
    // five are fixed in number and order.
    EXPECT_EQ(head, (std::vector<std::string>{"stateChanged(connecting,null)", "stateChanged(connected,null)",
                                              "connected(https://pub.example)", "trafficEntry",
                                              "error(quota exceeded)"}));
    std::vector<std::string> tail(all.begin() + 5, all.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"disconnected(User requested disconnect)",
                                              "stateChanged(disconnected,Connection closed)"}));
    EXPECT_TRUE(logs.contains("INFO Tunnel connected"));
    EXPECT_TRUE(logs.contains("INFO Emitting traffic entry for request get /echo/x?y=1"));
    EXPECT_TRUE(logs.contains("ERROR Server error: quota exceeded"));
}

// Three ways to end an established connection. A close frame and an end of stream look the same to
// the listener; only a reset adds an error event, and all three finish disconnected with no URL.
TEST_F(TunnelClientTest, HowTheServerEndsTheConnectionDecidesTheEvents) {
    struct Case {
        const char* name;
        std::function<void(ServerConnection&)> end;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"close frame", [](ServerConnection& c) { c.close(); },
         {"stateChanged(disconnected,Connection closed)"}},
        {"end of stream", [](ServerConnection& c) { c.drop(); }, {"stateChanged(disconnected,Connection closed)"}},
        {"reset", [](ServerConnection& c) { c.reset(); },
         {"error(Connection lost: WebSocket error: ", "stateChanged(disconnected,Connection closed)"}},
    };
    for (const auto& c : cases) {
        make_server(/*tls=*/std::string(c.name) != "reset");
        auto conn = open();
        ASSERT_TRUE(conn) << c.name;
        // open() returns once the connected event is logged, so the events from this index on
        // belong to the ending alone.
        const auto before = events->size();
        c.end(*conn);
        // This event is the last one in every case, so the list is complete when it is read.
        ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)")) << c.name;
        auto all = summaries();
        std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(got.size(), c.expected.size()) << c.name << ": " << got.front();
        // A prefix is enough here because the reset's error text ends with a detail that the table
        // leaves out.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.expected[i])) << got[i];
        EXPECT_EQ(state(), TunnelState::disconnected);
        EXPECT_EQ(url(), std::nullopt);
    }
}

TEST_F(TunnelClientTest, OpeningFailuresAreReportedAndVerificationIsAlwaysOn) {
    // A second CA that did not sign the server's leaf, for the first case.
    TestCa other = TestCa::create();
    struct Case {
        const char* name;
        std::function<void()> setup;  // makes the server and sets the options
        std::string path = "/ws/connect";
    };
    // Each setup breaks one thing. The first four concern the certificate: its issuer, its host
    // name, its age (issued 24 * 800 hours, or 800 days, ago), and a null tls option, which leaves
    // the client without the test CA. The last two use a valid certificate and fail on the path
    // and on the 300 ms opening limit.
    const std::vector<Case> cases = {
        {"unknown CA", [&] { make_server(); options.tls = other.client_context(); }},
        {"leaf for another name", [&] { make_server(true, "other.test"); }},
        {"expired leaf", [&] { make_server(true, "localhost", std::chrono::hours(-24 * 800)); }},
        {"system roots only", [&] { make_server(); options.tls = nullptr; }},
        {"refused path", [&] { make_server(); }, "/elsewhere"},
        {"silent server", [&] { make_server(); server->set_stall(true); options.open_timeout = 300ms; }},
    };
    for (const auto& c : cases) {
        // Undoes what the case before changed. Otherwise the null tls of "system roots only" would
        // carry over, and "refused path" would fail on the certificate instead of the path.
        options.tls = ca.client_context();
        options.open_timeout = std::chrono::seconds(30);
        c.setup();
        make_client(server->url() + c.path);
        connect();
        ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)")) << c.name;
        auto all = summaries();
        // Exactly connecting, error, disconnected: a failed opening is reported once and not
        // retried within the task.
        ASSERT_EQ(all.size(), 3u) << c.name;
        EXPECT_EQ(all[0], "stateChanged(connecting,null)");
        EXPECT_TRUE(all[1].starts_with("error(Connection failed: ")) << c.name << ": " << all[1];
        EXPECT_EQ(state(), TunnelState::disconnected);
        // The task has ended: a new connect starts a new attempt.
        EXPECT_EQ(server->wait_connection(50ms), nullptr) << c.name;
    }
}

// Covers both ends of the task's life: a disconnect with no task running, and a connect while one
// already runs.
TEST_F(TunnelClientTest, ConnectTwiceStartsOneTaskAndDisconnectWithoutTaskOnlyReports) {
    LogCapture logs(pw::log_targets::kTunnelClient);
    make_server(false);
    make_client(server->url() + "/ws/connect");
    disconnect();  // never connected: no command, one event
    ASSERT_TRUE(events->wait_size(1));
    // No stateChanged event appears, since there was no connection whose state could change.
    EXPECT_EQ(summaries(), (std::vector<std::string>{"disconnected(User requested disconnect)"}));
    EXPECT_EQ(state(), TunnelState::disconnected);

    connect();
    connect();
    EXPECT_TRUE(logs.contains("WARN Tunnel already running"));
    ASSERT_TRUE(server->wait_connection());
    // Gives a wrongly started second task 200 ms to show up before the server's count is checked.
    EXPECT_EQ(server->wait_connection(200ms), nullptr);
    EXPECT_EQ(server->accepted(), 1);
}

TEST_F(TunnelClientTest, ServerThatNeverConfirmsLeavesTheTunnelConnecting) {
    make_server(false);
    make_client(server->url() + "/ws/connect");
    connect();
    // open() cannot be used here, as it sends the very confirmation this test withholds.
    auto conn = server->wait_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_summary("stateChanged(connecting,null)"));
    // Leaves a wrong change of state 200 ms to appear before the checks that follow.
    pw::testing::stays([&] { return state() == TunnelState::connecting; }, 200ms);
    EXPECT_EQ(state(), TunnelState::connecting);
    EXPECT_EQ(url(), std::nullopt);
    // Disconnecting has to work before the confirmation too, and ends with the same closing event.
    disconnect();
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)"));
}

TEST_F(TunnelClientTest, RequestsAreAnsweredInOrderAndUnreachableTargetsGet502) {
    make_server(false);
    auto conn = open();
    ASSERT_TRUE(conn);
    conn->send_request("a", "POST", "/echo/1", {{"Content-Type", "text/plain"}}, base64_encode(std::string("one")));
    // Sent without waiting for the first answer, so the order of the two responses is really put
    // to the test.
    conn->send_request("b", "GET", "/empty");
    auto first = conn->next_json();
    auto second = conn->next_json();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["requestId"], "a");
    EXPECT_EQ((*first)["body"], base64_encode(std::string("one")));
    EXPECT_EQ((*second)["requestId"], "b");
    EXPECT_EQ((*second)["status"], 204);
    EXPECT_EQ((*second)["body"], nullptr);

    // Invalid request: 502, nothing reaches the target.
    const auto before = target.requests().size();
    conn->send_request("c", "GET", "@evil.example/x");
    auto third = conn->next_json();
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["status"], 502);
    EXPECT_EQ((*third)["headers"], (ordered_json{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(target.requests().size(), before);

    // Events reach the log on another path than response frames, so the third answer does not mean
    // that its entry is there yet.
    ASSERT_TRUE(events->wait_for([](const ordered_json& e) {
        return e["type"] == "trafficEntry" && e["entry"]["status"] == 502;
    }));
    auto evs = events->events();
    std::vector<ordered_json> entries;
    for (auto& e : evs)
        if (e["type"] == "trafficEntry") entries.push_back(e["entry"]);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["tunnelId"], "tun-1");
    // Sizes count decoded bytes: "one" travels as the 4 characters "b25l" but counts as 3.
    EXPECT_EQ(entries[0]["requestSize"], 3);
    EXPECT_EQ(entries[0]["responseSize"], 3);
    EXPECT_EQ(entries[1]["responseBody"], nullptr);
    // A missing body gives null for both body and size, not an empty string and 0.
    EXPECT_EQ(entries[1]["responseSize"], nullptr);
    EXPECT_EQ(entries[2]["path"], "@evil.example/x");
}

TEST_F(TunnelClientTest, RefusedLocalPortIsAnsweredWith502ThroughTheTunnel) {
    make_server(false);
    // The client is pointed at a port where nothing listens, in place of the fixture's target.
    make_client(server->url() + "/ws/connect", closed_port());
    connect();
    auto conn = server->wait_connection();
    ASSERT_TRUE(conn);
    // The server has not sent its connected frame, so this also shows that requests are served
    // while the tunnel is still connecting.
    conn->send_request("r", "GET", "/");
    auto resp = conn->next_json();
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)["status"], 502);
    // Bodies are Base64 in response frames, the client's own error page included.
    auto page = base64_decode_to_string((*resp)["body"].get<std::string>());
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("Local Server Unavailable"), std::string::npos);
}

TEST_F(TunnelClientTest, ReplayGoesStraightToTheTargetAndAddsATrafficEntry) {
    LogCapture logs(pw::log_targets::kTunnelClient);
    make_server(false);
    auto conn = open();
    ASSERT_TRUE(conn);
    // Taken before the replay, so that the comparison below can show that nothing about it went to
    // the server.
    const auto frames_before = conn->received_count();
    // The answer comes back to the caller, with the body in Base64 just as in a response frame.
    auto r = pool.run(client->replay_request("PUT", "/echo/replay", {{"X-R", "1"}}, base64_encode(std::string("again"))));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, base64_encode(std::string("again")));
    EXPECT_EQ(r.headers.at("x-method"), "PUT");
    ASSERT_TRUE(events->wait_for([](const ordered_json& e) {
        return e["type"] == "trafficEntry" && e["entry"]["path"] == "/echo/replay";
    }));
    EXPECT_EQ(target.requests().back().header("x-r"), "1");
    // A stray frame could arrive late, so the count is watched for 50 ms before it is compared.
    pw::testing::stays([&] { return conn->received_count() == frames_before; }, 50ms);
    EXPECT_EQ(conn->received_count(), frames_before);
    EXPECT_TRUE(logs.contains("INFO Replaying request directly to local target: PUT /echo/replay"));
    EXPECT_TRUE(logs.contains("INFO Emitting replay traffic entry for request PUT /echo/replay"));
}

// Keep-alive with scaled time: idle 200 ms, pong time-out 300 ms (as 120 s and 180 s).
class TunnelKeepAlive : public TunnelClientTest {
protected:
    // The base must run first, as it sets the TLS context. The server is made here, so a test may
    // still adjust the options and then call open() directly.
    void SetUp() override {
        TunnelClientTest::SetUp();
        options.idle_interval = 200ms;
        options.pong_timeout = 300ms;
        make_server(false);
    }
    // Client "ping" frames the server received, with their arrival times.
    std::vector<std::chrono::steady_clock::time_point> pings(ServerConnection& c, std::chrono::milliseconds window) {
        std::vector<std::chrono::steady_clock::time_point> out;
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The remaining time is cut to whole milliseconds and may be 0, so the wait is kept at
            // 1 ms or more. Other frames are taken from the queue and dropped.
            auto t = c.next_text(std::max(left, 1ms));
            // The time noted is when this loop read the frame, so pings that were queued before
            // the call all appear close together.
            if (t && t->starts_with(R"({"type":"ping","timestamp":)")) out.push_back(std::chrono::steady_clock::now());
        }
        return out;
    }
};

TEST_F(TunnelKeepAlive, AnsweredPingsKeepTheConnection) {
    // A pong may come late on a loaded machine: a pong limit well above the server's pace.
    options.idle_interval = 400ms;
    options.pong_timeout = 2s;
    server->set_auto_pong(true);
    auto conn = open();
    ASSERT_TRUE(conn);
    // At 400 ms apart, about five pings fit into 2100 ms; the bounds of 3 and 6 leave room for a
    // slow machine.
    auto got = pings(*conn, 2100ms);
    EXPECT_GE(got.size(), 3u);
    EXPECT_LE(got.size(), 6u);
    // 360 ms is the idle time less 40 ms of tolerance, as a gap is measured at the reading side.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i] - got[i - 1], 360ms);
    EXPECT_EQ(state(), TunnelState::connected);
}

// The pong limit is checked only when a ping is due. At 200 ms the silence is below the 300 ms
// limit; at 400 ms it is above, so the connection ends there and not at 300 ms.
TEST_F(TunnelKeepAlive, UnansweredPingsEndTheConnectionAtTheSecondPing) {
    LogCapture logs(pw::log_targets::kTunnelClient);
    auto conn = open();
    ASSERT_TRUE(conn);
    const auto connected_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_summary("error(Connection lost: Pong timeout)", 3s));
    const auto ended_after = std::chrono::steady_clock::now() - connected_at;
    // The clock started only after the connected event had been seen, a little later than the
    // client's own, hence 380 and not 400.
    EXPECT_GE(ended_after, 380ms);  // the second ping, at twice the idle time
    auto got = pings(*conn, 100ms);
    // Both pings were queued before this call. The second one still reaches the server although
    // the same step ends the connection.
    EXPECT_EQ(got.size(), 2u);
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)"));
    // The log shows whole seconds, so 0.4 s reads as 0s.
    EXPECT_TRUE(logs.contains("WARN Pong timeout after 0s, disconnecting"));
    EXPECT_TRUE(logs.contains("DEBUG Sending ping to server (last_pong was 0s ago)"));
}

TEST_F(TunnelKeepAlive, BusyTunnelSendsNoPingUntilTrafficStops) {
    auto conn = open();
    ASSERT_TRUE(conn);
    // A request every 100 ms for 600 ms: the idle timer never fires.
    for (int i = 0; i < 6; ++i) {
        conn->send_request("r" + std::to_string(i), "GET", "/empty");
        // 100 ms is half the idle time, so each request restarts the timer before it can run out.
        std::this_thread::sleep_for(100ms);
    }
    // Then the first ping comes with the pong check, which sees the stale "connected".
    ASSERT_TRUE(wait_summary("error(Connection lost: Pong timeout)", 3s));
    int ping_frames = 0;
    // The answers to the six requests are in the same queue, so only ping frames are counted; the
    // loop ends when 50 ms pass without a frame.
    while (auto t = conn->next_text(50ms))
        if (t->starts_with(R"({"type":"ping")")) ++ping_frames;
    // One ping against two in the test above: traffic delays the ping but does not count as a
    // pong. The last request goes out at 500 ms, the ping at about 700 ms, and by then the silence
    // is past 300 ms.
    EXPECT_EQ(ping_frames, 1);
}
