// Test kind: integration
// The tunnel client against a hostile tunnel server (raw frames; a server that stops reading
// or falls silent) and a raw local target that records the bytes it receives.
#include "tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/base64.hpp"
#include "support/log_targets.hpp"
#include "testing/descriptors.hpp"
#include "testing/log_capture.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/tunnel_hostile_server.hpp"
#include "testing/tunnel_raw_target.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// Tests play the tunnel server by hand: open() brings a client to the connected state, the test
// then sends frames through the raw connection, and the client passes requests on to target.
// Results are read in three places: response frames on the connection, raw requests in target, and
// client events in the event log. Changes to options must come before open(), which hands them to
// the client. Calling open() again replaces client and log. Both are declared after pool and so
// are destroyed before it.
class HostileTunnel : public ::testing::Test {
protected:
    IoPool pool{2};
    HostileTunnelServer server;
    RawLocalTarget target;
    TunnelOptions options;
    std::unique_ptr<TunnelClient> client;
    std::unique_ptr<EventLog> events;

    // The client holds the sending end of the channel and the log the receiving end. Both are
    // replaced together, so a new log holds no events of an earlier client.
    void make_client() {
        auto [tx, rx] = make_channel<TunnelEvent>(options.event_capacity);
        client = std::make_unique<TunnelClient>(
            pool.executor(),
            TunnelConfig{"tun-h", server.url() + "/ws/connect", "hostile-k3x9q2", "127.0.0.1", target.port()},
            std::move(tx), options);
        events = std::make_unique<EventLog>(pool.executor(), std::move(rx));
    }
    // Connects and waits for "connected".
    std::shared_ptr<RawWsConnection> open() {
        make_client();
        // connect() has to return before the tunnel is up, since the "connected" message is sent
        // only further down. Waiting for the event afterwards makes sure the client has taken that
        // message in before a test sends more. Callers must check for null.
        pool.run(client->connect());
        auto conn = server.wait_connection();
        if (!conn) return nullptr;
        conn->send_connected("https://hostile.example");
        if (!wait_summary("connected(https://hostile.example)")) return nullptr;
        return conn;
    }
    bool wait_summary(const std::string& s, std::chrono::milliseconds t = 5s) {
        return events->wait_for([&](const ordered_json& e) { return event_summary(e) == s; }, t).has_value();
    }
    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (const auto& e : events->events()) out.push_back(event_summary(e));
        return out;
    }
    // The response frame to the request `id`, skipping anything else.
    std::optional<ordered_json> response(RawWsConnection& conn, const std::string& id) {
        // Frames that don't match are consumed, so a test can't read them later. The loop ends
        // with nullopt when next_text() yields nothing.
        while (auto t = conn.next_text()) {
            auto j = ordered_json::parse(*t);
            if (j["type"] == "response" && j["requestId"] == id) return j;
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(HostileTunnel, LocalRequestsAreWellFormedOrAnswered502) {
    auto conn = open();
    ASSERT_TRUE(conn);
    struct Case {
        std::string path;
        std::map<std::string, std::string> headers;
        std::string line;  // what the local server sees: the request line, or a header line; "502": nothing
    };
    // The path is cut at the first "#", and bytes that may not stand in a request line are
    // percent-encoded one by one: "é" is C3 A9 and becomes %C3%A9. An existing "%" is left alone,
    // even in "%zz", so nothing is encoded twice. Header values keep tabs and non-ASCII bytes
    // unchanged. Other control characters, in path or header, give 502. Literals such as "a\x01"
    // "b" are split because the hex escape would otherwise swallow the b.
    const std::vector<Case> cases = {
        {"/plain?x=1", {}, "GET /plain?x=1 HTTP/1.1\r\n"},
        {"/page#section", {}, "GET /page HTTP/1.1\r\n"},
        {"/a?b=1#frag#more", {}, "GET /a?b=1 HTTP/1.1\r\n"},
        {"/#top", {}, "GET / HTTP/1.1\r\n"},
        {"/caf\xc3\xa9/\xe2\x82\xac?q=\xc3\xa9", {}, "GET /caf%C3%A9/%E2%82%AC?q=%C3%A9 HTTP/1.1\r\n"},
        {"/a b", {}, "GET /a%20b HTTP/1.1\r\n"},
        {"/q?<x>=\"y\"&z={1}|^`\\", {}, "GET /q?%3Cx%3E=%22y%22&z=%7B1%7D%7C%5E%60%5C HTTP/1.1\r\n"},
        {"/kept/%41%zz/:@!$&'()*+,;=-._~?a=/b?c", {}, "GET /kept/%41%zz/:@!$&'()*+,;=-._~?a=/b?c HTTP/1.1\r\n"},
        {"/h", {{"X-Test", "a\tb c"}}, "\r\nX-Test: a\tb c\r\n"},
        {"/h", {{"X-Test", "caf\xc3\xa9"}}, "\r\nX-Test: caf\xc3\xa9\r\n"},
        {"/h", {{"X-Test", "a\x01" "b"}}, "502"},
        {"/h", {{"X-Test", "a\x7f"}}, "502"},
        {"/h", {{"X-Test", "\x1b[31mred"}}, "502"},
        {"/h", {{"X-Test", "a\rb"}}, "502"},
        {"/a\x01" "b", {}, "502"},
        {"/a\x7f", {}, "502"},
        {"/a\r\nX-Injected: 1", {}, "502"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        // Taken before sending, so the difference tells whether this one case reached the target.
        const auto before = target.requests().size();
        conn->send_request(id, "GET", c.path, c.headers);
        auto resp = response(*conn, id);
        ASSERT_TRUE(resp) << c.path;
        if (c.line == "502") {
            EXPECT_EQ((*resp)["status"], 502) << c.path;
            auto page = base64_decode_to_string((*resp)["body"].get<std::string>());
            ASSERT_TRUE(page);
            EXPECT_NE(page->find("invalid request"), std::string::npos) << c.path;
            EXPECT_EQ(target.requests().size(), before) << c.path;
            continue;
        }
        EXPECT_EQ((*resp)["status"], 200) << c.path;
        ASSERT_EQ(target.requests().size(), before + 1) << c.path;
        const std::string got = target.requests().back();
        // A request line must open the request. Expected header lines begin and end with a line
        // break, so only a complete line matches.
        if (c.line.starts_with("GET "))
            EXPECT_TRUE(got.starts_with(c.line)) << got;
        else
            EXPECT_NE(got.find(c.line), std::string::npos) << got;
    }
    // The entries show the path as it came.
    ASSERT_TRUE(events->wait_for([](const ordered_json& e) {
        // The target saw "/page" for this request, but its entry still has the fragment.
        return e["type"] == "trafficEntry" && e["entry"]["path"] == "/page#section";
    }));
}

TEST_F(HostileTunnel, DisconnectClosesTheSocketAtOnceWhenTheServerStoppedReading) {
    // A first connection makes what the run time keeps for good (its reactor's descriptors).
    auto first = open();
    ASSERT_TRUE(first);
    pool.run(client->disconnect());
    ASSERT_TRUE(first->wait_peer_closed());
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)"));
    // The first socket may still be closing (the disconnect's teardown): the fewest seen.
    int baseline = open_descriptors();
    // The predicate yields false each time, so the sampling goes on for the full 200 ms instead of
    // stopping at the first value.
    wait_until([&] { return (baseline = std::min(baseline, open_descriptors()), false); }, 200ms);

    // In Base64 the 16 MiB grow to 22,369,624 characters, far more than the socket takes while the
    // other side isn't reading.
    target.set_answer(RawLocalTarget::ok_answer(std::string(16u << 20, 'x')));
    auto conn = open();
    ASSERT_TRUE(conn);
    // Reading stops before the request is sent; otherwise part of the answer could drain and the
    // write might not block.
    conn->set_reading(false);
    conn->send_request("big", "GET", "/big");
    // The entry goes out as the answer begins to go, which no longer fits the socket.
    ASSERT_TRUE(events->wait_for([](const ordered_json& e) { return e["type"] == "trafficEntry"; }, 20s));

    pool.run(client->disconnect());
    // The blocked write can't finish and the server won't read a close frame, so a disconnect that
    // waited for either would miss these two seconds.
    EXPECT_TRUE(conn->wait_peer_closed(2s));
    // The event may wait for the frame worker, still encoding the large answer on a loaded machine.
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)", 30s));
    // Polled, since descriptors may be released slightly after the event. A socket left open would
    // keep the count above the baseline.
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; }))
        << open_descriptors() << " open, at most " << baseline << ":\n" << describe_descriptors();
    EXPECT_EQ(pool.run(client->state()), TunnelState::disconnected);

    // Connecting again opens one connection, the old one being gone.
    pool.run(client->connect());
    auto again = server.wait_connection();
    ASSERT_TRUE(again);
    // Three in total: the first connection, the blocked one and this one. The short wait below
    // shows that no fourth follows.
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_EQ(server.wait_connection(100ms), nullptr);
    pool.run(client->disconnect());
}

TEST_F(HostileTunnel, WriteWithoutProgressEndsTheConnection) {
    // Set before open(), because the client gets its options when it is built.
    options.write_timeout = 300ms;
    target.set_answer(RawLocalTarget::ok_answer(std::string(16u << 20, 'x')));
    auto conn = open();
    ASSERT_TRUE(conn);
    conn->set_reading(false);
    conn->send_request("big", "GET", "/big");
    // Reading and encoding the 16 MiB answer takes a while in the sanitizer build on a loaded machine.
    ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)", 120s));
    auto all = summaries();
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around or miss
    // the list. The error has to come directly before the state change, so that a listener knows
    // the reason when the state changes.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "error(Connection lost: write timed out)");
    EXPECT_TRUE(conn->wait_peer_closed(2s));
}

TEST_F(HostileTunnel, SilentServerAfterAProtocolErrorIsDroppedWithinTheBound) {
    options.close_timeout = 300ms;
    struct Case {
        const char* name;
        std::uint8_t first;
        std::string payload;
    };
    // The first byte holds the final-frame bit 0x80, the reserved bits and the opcode. 0x83 is a
    // final frame with the unassigned opcode 3, 0x81 is text, 0x80 continues a message that was
    // never begun, and 0xC1 is text with reserved bit 0x40 set.
    const std::vector<Case> cases = {
        {"reserved opcode", 0x83, ""},
        {"invalid UTF-8 in text", 0x81, "\xff\xfe"},
        {"stray continuation", 0x80, "x"},
        {"reserved bit", 0xC1, "x"},
    };
    for (const auto& c : cases) {
        // Each case gets a new client and log, so the disconnect of the case before can't satisfy
        // the waits below.
        auto conn = open();
        ASSERT_TRUE(conn) << c.name;
        // The server leaves the client's close frame unanswered, so only close_timeout can end the
        // wait for a reply.
        conn->set_answer_control(false);
        const auto start = std::chrono::steady_clock::now();
        conn->send_frame(c.first, c.payload);
        EXPECT_TRUE(conn->wait_close_frame()) << c.name;
        ASSERT_TRUE(wait_summary("stateChanged(disconnected,Connection closed)")) << c.name;
        // Ten times the configured 300 ms, which leaves room for a slow machine but still fails if
        // the client waits without a bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
        auto all = summaries();
        ASSERT_GE(all.size(), 2u);
        EXPECT_TRUE(all[all.size() - 2].starts_with("error(Connection lost: WebSocket error: ")) << all[all.size() - 2];
        EXPECT_TRUE(conn->wait_peer_closed()) << c.name;
        EXPECT_EQ(pool.run(client->state()), TunnelState::disconnected);
    }
}

TEST_F(HostileTunnel, OutsideTextInLogLinesIsEscaped) {
    // Created before the client connects, so the capture is already running when the first lines
    // are written.
    LogCapture logs(log_targets::kTunnelClient);
    auto conn = open();
    ASSERT_TRUE(conn);
    // The line break in the path makes the request invalid, so it is answered without reaching the
    // target. Method and path are logged all the same, and unescaped they would start lines that
    // look like real entries.
    conn->send_request("f", "GET\r\nINFO forged", "/x\r\nERROR forged line");
    ASSERT_TRUE(response(*conn, "f"));
    conn->send_text(write_message(tunnel_message::Error{"quota\r\nINFO Tunnel connected\x1b[0m", std::nullopt}));
    // The JSON escape \n becomes a real line break when parsed, so the unknown type has to be
    // escaped again before it is logged.
    conn->send_text("{\"type\":\"re\\nquest\"}");
    conn->send_text("{\"type\":\"ping\",\"timestamp\":1}");
    // The answer to the ping shows that the connection outlived the server error and the
    // unreadable frame.
    ASSERT_TRUE(conn->next_text());
    ASSERT_TRUE(logs.wait_for("Failed to parse message"));
    EXPECT_TRUE(logs.contains("INFO Emitting traffic entry for request GET\\x0d\\x0aINFO forged /x\\x0d\\x0aERROR forged line"));
    EXPECT_TRUE(logs.contains("/x\\x0d\\x0aERROR forged line): invalid request"));
    EXPECT_TRUE(logs.contains("ERROR Server error: quota\\x0d\\x0aINFO Tunnel connected\\x1b[0m"));
    EXPECT_TRUE(logs.contains("re\\x0aquest"));
    // Covers the captured lines that no check above names: none may hold a raw CR, LF or escape
    // character.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    }
}

TEST_F(HostileTunnel, FramesWithManyKeysOrDeepNesting) {
    LogCapture logs(log_targets::kTunnelClient);
    auto conn = open();
    ASSERT_TRUE(conn);
    // The value goes into the member "x", which is no part of an ordinary request, so size and
    // depth can be varied while the rest stays valid.
    auto request_with = [](const std::string& member_value) {
        return R"({"type":"request","requestId":"k","method":"GET","path":"/k","headers":{},"x":)" + member_value + "}";
    };
    // 100,000 keys under one member, and as many headers: answered.
    std::string keys = "{";
    for (int i = 0; i < 100000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    keys += "}";
    conn->send_text(request_with(keys));
    auto answer = response(*conn, "k");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], 200);

    // 512 levels are read; 513 are refused, and the connection stays.
    const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    conn->send_text(request_with(nested(511)));  // the frame's own object is the first level
    answer = response(*conn, "k");
    ASSERT_TRUE(answer);
    // 512 arrays inside the frame's object make 513 levels, one too many.
    conn->send_text(request_with(nested(512)));
    // 1,048,576 opening brackets and no closing one. The depth limit has to stop this early: a
    // parser that recursed once per bracket could exhaust its stack.
    conn->send_text(std::string(1u << 20, '['));
    conn->send_text("{\"type\":\"ping\",\"timestamp\":3}");
    // The pong is the very next text, so the two refused frames drew no reply. It also shows that
    // the client went on reading after them, and the count below can expect both warnings.
    EXPECT_EQ(conn->next_text(), R"({"type":"pong","timestamp":3})");
    EXPECT_EQ(logs.count("WARN Failed to parse message: nested deeper than 512 levels"), 2);
    EXPECT_EQ(pool.run(client->state()), TunnelState::connected);
}
