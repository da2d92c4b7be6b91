// Test kind: integration
// The real pondwisp-helper on ports 80 and 443 (needs root and the four ports free).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "testing/helper_sockets.hpp"
#include "testing/eventually.hpp"

using namespace std::chrono_literals;
using pw::testing::Child;
using pw::testing::round_trip;
using pw::testing::TestServer;

TEST(HelperRealPorts, ForwardsEightyAndFourFortyThreeThenStopsOnInterrupt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ports 80 and 443";
    // Taken before the ports are probed and held to the end of the test, so the probe's answer
    // isn't already old when the lock is gained.
    pw::testing::RealPortsLock lock;
    for (std::uint16_t port : {80, 443, 8080, 8443})
        if (!pw::testing::port_is_free(port)) GTEST_SKIP() << "port " << port << " is in use";

    // Both upstreams echo, so a round trip through the helper must give back exactly what was
    // sent.
    TestServer http(TestServer::echo(), pw::testing::Loopback::v4, 8080);
    TestServer tls(TestServer::echo(), pw::testing::Loopback::v4, 8443);
    ASSERT_TRUE(http.ok() && tls.ok());

    Child helper = Child::exec({PW_BIN_DIR "/pondwisp-helper"});
    // Connecting before these lines appear could be refused.
    ASSERT_TRUE(helper.wait_for("Listening on 127.0.0.1:80 -> forwarding to 8080\n")) << helper.stderr_text();
    ASSERT_TRUE(helper.wait_for("Listening on 127.0.0.1:443 -> forwarding to 8443\n")) << helper.stderr_text();
    EXPECT_TRUE(helper.stderr_text().starts_with(
        "Zolva helper daemon starting...\n  Port 80 -> 8080\n  Port 443 -> 8443\n"))
        << helper.stderr_text();

    // Random bytes make a lost, repeated or reordered piece show. The comparisons sit inside
    // EXPECT_TRUE so that a failure doesn't print 200000 bytes.
    auto payload = pw::testing::random_bytes(200000);
    EXPECT_TRUE(round_trip(80, payload) == payload);
    EXPECT_TRUE(round_trip(443, payload) == payload);
    // One connection each: had both ports led to 8080, the counts would be 2 and 0.
    EXPECT_EQ(http.accepted(), 1);
    EXPECT_EQ(tls.accepted(), 1);

    // The first helper still holds the ports, so this one can't bind, yet it ends by itself with
    // exit code 0.
    Child second = Child::exec({PW_BIN_DIR "/pondwisp-helper"});
    EXPECT_EQ(second.wait_exit(), 0);
    auto text = second.stderr_text();
    // The port-80 thread's own bind failure can print anywhere, even after the stop line.
    auto failed = text.find("Failed to bind port 443: Address already in use\n");
    auto stopped = text.find("Zolva helper daemon stopped.\n");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(failed, stopped) << text;

    helper.signal(SIGINT);
    // The next connection on each port is closed unforwarded; the one on 443 ends the process.
    pw::testing::eventually([&] {
        // Read afresh on each try, because a connection made before the signal takes effect is
        // still forwarded: it echoes "x" and raises the count from 1 to 2, and the next try then
        // compares with 2.
        int before = http.accepted();
        return round_trip(80, "x").empty() && http.accepted() == before;
    });
    int tls_before = tls.accepted();
    EXPECT_EQ(round_trip(443, "x"), "");
    // Must follow the connection on 443, as the interrupt alone doesn't end the process.
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(tls.accepted(), tls_before);
    EXPECT_TRUE(helper.stderr_text().ends_with("Zolva helper daemon stopped.\n"));
}
