// Test kind: integration
// The test tunnel server program and the application's test setting for its address and CA:
// a tunnel trusting the program's CA through the setting connects over wss, is told its
// public URL, and a request to the program's public port comes back from the local server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tunnel/tunnel_client.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "tunnel/tunnel_setting.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/webhook_client.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// A connected client together with the log of its events. The log is declared first, so the client
// is destroyed before it.
struct Tunnel {
    // Sets up the event log before connecting, so that the first events are recorded too. The TLS
    // context comes from the setting under test; without it the client would not know the test CA.
    Tunnel(IoPool& pool, const TunnelServerSetting& setting, const std::string& subdomain, std::uint16_t port) {
        auto [tx, rx] = make_channel<TunnelEvent>(50);
        events = std::make_unique<EventLog>(pool.executor(), std::move(rx));
        TunnelOptions options;
        options.tls = setting.tls;
        client = std::make_shared<TunnelClient>(
            pool.executor(), TunnelConfig{"t-1", setting.server_url + "/ws/connect", subdomain, "127.0.0.1", port},
            std::move(tx), options);
        pool.run(client->connect());
    }
    // Waits for an event with exactly this summary and returns false if none comes in time.
    bool saw(const std::string& summary) {
        return events->wait_for([&](const ordered_json& e) { return event_summary(e) == summary; }).has_value();
    }
    // For summaries that end in a text which depends on the TLS library or the system, such as
    // connection errors.
    bool saw_prefix(const std::string& prefix) {
        return events->wait_for([&](const ordered_json& e) { return event_summary(e).starts_with(prefix); }).has_value();
    }
    std::unique_ptr<EventLog> events;
    std::shared_ptr<TunnelClient> client;
};

}  // namespace

// Runs the server as a separate process and sends a request along the whole path: curl to the
// public port, through the tunnel to the local server and back. It then restarts the server on the
// same directory.
TEST(TestTunnelServerProgram, RelaysPublicRequestsThroughATunnelOverWss) {
    TempDir dir;
    TunnelServerProcess server({"--tls-dir", dir.string(), "--quiet"});
    ASSERT_TRUE(server.ready()) << server.ready_line;
    EXPECT_TRUE(server.server_url.starts_with("wss://localhost:")) << server.ready_line;
    EXPECT_EQ(server.ca_file, dir.string() + "/ca.pem");
    auto setting = tunnel_server_setting(server.server_url.c_str(), server.ca_file.c_str());
    ASSERT_TRUE(setting.tls);
    EXPECT_FALSE(setting.ca_error);

    IoPool pool;
    LocalTarget target;
    Tunnel tunnel(pool, setting, "myapp-abc123", target.port());
    // The server finds the tunnel by the first label of the host name, so the URL must contain the
    // subdomain the client registered.
    const std::string url = "http://myapp-abc123.tunnel.localhost:" + std::to_string(server.public_port);
    ASSERT_TRUE(tunnel.saw("connected(" + url + ")"));

    // With --data-binary curl sends a POST, which is why that method is expected on both sides.
    auto r = curl({"--data-binary", "hello", url + "/echo/x?y=1"});
    EXPECT_EQ(r.status, 200u) << r.stderr_text;
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("x-method"), "POST");
    ASSERT_TRUE(target.wait_requests(1));
    auto req = target.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/echo/x?y=1");
    EXPECT_EQ(req.body, "hello");
    EXPECT_EQ(req.header("x-forwarded-for"), "127.0.0.1");
    EXPECT_TRUE(tunnel.saw("trafficEntry"));

    EXPECT_EQ(curl({url + "/empty"}).status, 204u);
    // No client registered this name, so the server answers by itself and the local server gets no
    // request.
    auto unknown = curl({"http://other-abc123.tunnel.localhost:" + std::to_string(server.public_port) + "/"});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "Tunnel not found");

    pool.run(tunnel.client->disconnect());
    ASSERT_TRUE(tunnel.saw("stateChanged(disconnected,Connection closed)"));
    int status = server.stop();
    // stop() returns a wait status, not an exit code, so it has to be taken apart: a normal exit
    // with code 0 is required, not an end by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A second start keeps the CA stored in the directory, so a trust made once still holds.
    TunnelServerProcess again({"--tls-dir", dir.string(), "--quiet"});
    ASSERT_TRUE(again.ready());
    Tunnel second(pool, tunnel_server_setting(again.server_url.c_str(), again.ca_file.c_str()), "b-abc123",
                  target.port());
    EXPECT_TRUE(second.saw("connected(http://b-abc123.tunnel.localhost:" + std::to_string(again.public_port) + ")"));
}

TEST(TestTunnelServerProgram, RefusesABadCommandLine) {
    // 70000 is above the highest TCP port, 65535, so the program must exit with code 2 and not
    // report that it is ready.
    TunnelServerProcess bad({"--port", "70000"});
    EXPECT_FALSE(bad.ready());
    int status = bad.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// Covers unset and empty values as well as CA files that cannot be read or parsed. In the bad CA
// cases the server URL still applies, but there is no TLS context and the error says why.
TEST(TunnelServerSetting, FromTheTwoValues) {
    TempDir dir;
    const std::string garbage = dir.string() + "/garbage.pem";
    std::ofstream(garbage) << "not a certificate";
    struct Case {
        const char* server;
        const char* ca;
        std::string url;
        bool tls;
        std::string error;
    } cases[] = {
        {nullptr, nullptr, std::string(kTunnelServerUrl), false, ""},
        {"", "/etc/hostname", std::string(kTunnelServerUrl), false, ""},  // the CA alone changes nothing
        {"ws://127.0.0.1:9", nullptr, "ws://127.0.0.1:9", false, ""},
        {"wss://localhost:9", "", "wss://localhost:9", false, ""},
        {"wss://localhost:9", "/nonexistent/ca.pem", "wss://localhost:9", false, "cannot read /nonexistent/ca.pem"},
        {"wss://localhost:9", garbage.c_str(), "wss://localhost:9", false, garbage + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server ? c.server : "(unset)");
        auto s = tunnel_server_setting(c.server, c.ca);
        EXPECT_EQ(s.server_url, c.url);
        EXPECT_EQ(s.tls != nullptr, c.tls);
        // The rest of the message may vary, so only its start is compared. An empty expected text
        // matches everything; the check after this one makes sure that no error is reported in
        // those cases.
        EXPECT_TRUE(s.ca_error.value_or("").starts_with(c.error)) << s.ca_error.value_or("");
        EXPECT_EQ(s.ca_error.has_value(), !c.error.empty());
    }

    ::setenv(kTestTunnelServerEnv, "ws://127.0.0.1:4", 1);
    ::unsetenv(kTestTunnelCaEnv);
    // The environment belongs to the whole process, so the variable is removed again afterwards;
    // the default address must then return.
    EXPECT_EQ(tunnel_server_setting_from_env().server_url, "ws://127.0.0.1:4");
    ::unsetenv(kTestTunnelServerEnv);
    EXPECT_EQ(tunnel_server_setting_from_env().server_url, kTunnelServerUrl);
}

// Each refused case differs from the good one in a single point: the issuing CA, the host name or
// the validity period. This shows that the extra CA does not switch off the other checks.
TEST(TunnelServerSetting, TheExtraCaAddsTrustWithoutTurningVerificationOff) {
    TempDir dir;
    TestCa trusted = TestCa::create();
    const std::string ca_file = dir.string() + "/ca.pem";
    std::ofstream(ca_file) << trusted.cert_pem;
    IoPool pool;
    struct Case {
        std::string name;
        TestCa::Leaf leaf;
        bool connects;
    } cases[] = {
        {"leaf of the extra CA", trusted.issue("localhost"), true},
        {"leaf of another CA", TestCa::create().issue("localhost"), false},
        {"leaf for another name", trusted.issue("other.test"), false},
        {"expired leaf", trusted.issue("localhost", -std::chrono::hours(24 * 400)), false},
    };
    // The expired leaf is issued with an offset of minus 400 days.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestTunnelServer server(TestCa::server_context(c.leaf));
        server.start_relay();
        auto setting = tunnel_server_setting(server.url().c_str(), ca_file.c_str());
        ASSERT_TRUE(setting.tls);
        // No request is sent through this tunnel, so the local port may be a closed one.
        Tunnel tunnel(pool, setting, "v-abc123", closed_port());
        if (c.connects)
            EXPECT_TRUE(tunnel.saw("connected(" + server.public_url("v-abc123") + ")"));
        else
            EXPECT_TRUE(tunnel.saw_prefix("error(Connection failed: "));
        // Only a refused tunnel has to report its end here; for the case that connects, c.connects
        // makes the check pass.
        EXPECT_TRUE(tunnel.saw("stateChanged(disconnected,Connection closed)") || c.connects);
        pool.run(tunnel.client->disconnect());
    }
}
