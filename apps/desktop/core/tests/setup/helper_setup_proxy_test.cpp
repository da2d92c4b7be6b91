// Test kind: e2e
// End to end: the set-up installs and loads the real helper (under a temporary root, through
// the osascript and launchctl stand-ins); curl on port 80 reaches a route of the running
// proxy on 8080. Needs root and ports 80, 443, 8080 and 8443 free.
#include "setup/system_setup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "testing/helper_sockets.hpp"
#include "testing/proxy_fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A log that does not exist yet reads as empty text, so the polling below can start before the
// helper has written anything.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HelperSetupEndToEnd, CurlOnPortEightyReachesTheRouteThroughTheInstalledHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ports 80 and 443";
    // Held for the whole test and taken before the ports are probed.
    pw::testing::RealPortsLock lock;
    for (std::uint16_t port : {80, 443, 8080, 8443})
        if (!pw::testing::port_is_free(port)) GTEST_SKIP() << "port " << port << " is in use";

    pw::testing::TempDir dir;
    auto ca = pw::testing::TestCa::create();

    // Answers requests on one connection until the read comes back empty. The body is 13 bytes
    // with its line end, matching Content-Length, so curl knows where it stops.
    pw::testing::ScriptedUpstream app([](int fd, pw::testing::ScriptedUpstream& self) {
        while (!self.read_request(fd).empty())
            pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nhello, shop!\n");
    });
    pw::testing::ProxyHarness proxy([&](pw::ProxyConfig& c) {
        c.http_port = 8080;
        c.https_port = 8443;
        pw::testing::write_mirror(c.mirror_dir, ca);
    });
    ASSERT_EQ(proxy.http_port(), 8080);
    ASSERT_EQ(proxy.https_port(), 8443);
    proxy.set_routes("shop.localhost:" + std::to_string(app.port()) + "\n");
    // The route must be live before curl runs, since a single request is made without retries.
    ASSERT_TRUE(proxy.wait_route("shop.localhost", app.port()));

    pw::SystemSetupConfig cfg;
    cfg.root_prefix = (dir.path() / "root").string();
    cfg.script_dir = dir.path();
    // The daemon's log files go to tmp under the root, and this test creates that folder itself.
    fs::create_directories(fs::path(cfg.root_prefix) / "tmp");
    auto state = dir.path() / "launchd";
    pw::testing::ScopedEnv env;
    env.set("PONDWISP_LAUNCHCTL_DIR", state.string());
    env.unset("PONDWISP_OSASCRIPT_ADMIN");
    pw::testing::ScopedToolsDir tools(fs::path(PW_TOOLS_DIR));
    auto plist = fs::path(cfg.root_prefix) / "Library/LaunchDaemons/com.pondwisp.helper.plist";
    auto err_log = fs::path(cfg.root_prefix) / "tmp/pondwisp-helper.err";
    struct Unload {
        fs::path plist;
        ~Unload() { (void)pw::run_process({PW_TOOLS_DIR "/launchctl", "unload", plist.string()}); }
    } unload{plist};

    ASSERT_FALSE(pw::SystemSetup::is_setup_complete(cfg));
    auto r = pw::SystemSetup::setup(fs::path(PW_BIN_DIR), cfg);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(pw::SystemSetup::is_setup_complete(cfg));

    // Both lines are matched with their line end, so a half-written line does not count as
    // listening.
    auto listening = [&] {
        auto t = read_text(err_log);
        return t.find("Listening on 127.0.0.1:80 -> forwarding to 8080\n") != std::string::npos &&
               t.find("Listening on 127.0.0.1:443 -> forwarding to 8443\n") != std::string::npos;
    };
    ASSERT_TRUE(pw::testing::eventually(listening)) << read_text(err_log);

    // The address is given as a number and the route by the Host header, so no name lookup is
    // involved.
    auto http = pw::run_process({"curl", "-sS", "--max-time", "20", "-H", "Host: shop.localhost", "http://127.0.0.1/"});
    ASSERT_TRUE(http);
    EXPECT_EQ(http->exit_code, 0) << http->stderr_text;
    EXPECT_EQ(http->stdout_text, "hello, shop!\n");

    // Exactly one connection shows that the reply came from the upstream and that nothing else
    // contacted it.
    EXPECT_EQ(app.connections(), 1);

    // A second run finds the setup complete and changes nothing.
    EXPECT_TRUE(pw::SystemSetup::setup(fs::path(PW_BIN_DIR), cfg));
}
