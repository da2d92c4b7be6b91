// Test kind: bench
// Added latency of the tunnel: requests pushed through the test tunnel server, the tunnel
// client and the local target, against the same requests sent to the local target
// directly. Disabled as a test; bench/tunnel.sh runs it.
#include "tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "testing/tunnel_fixtures.hpp"

using namespace pw;
using namespace pw::testing;

namespace {
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}
}  // namespace

TEST(TunnelBench, DISABLED_AddedLatencyPerRequest) {
    const int n = 2000;
    IoPool pool{2};
    LocalTarget target;
    TestTunnelServer server;
    auto [tx, rx] = make_channel<TunnelEvent>(50);
    EventLog drain(pool.executor(), std::move(rx));
    TunnelClient client(pool.executor(), TunnelConfig{"bench", server.url() + "/ws/connect", "bench-000000", "127.0.0.1", target.port()},
                        std::move(tx));
    pool.run(client.connect());
    auto conn = server.wait_connection();
    ASSERT_TRUE(conn);
    conn->send_connected("https://bench.example");

    LocalHttpClient http{pool.executor()};
    std::vector<double> direct, tunnel;
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < n + 100; ++i) {
        auto t0 = clock::now();
        pool.run(forward_request(http, "127.0.0.1", target.port(), "GET", "/echo/b", {}, std::nullopt));
        auto t1 = clock::now();
        conn->send_request("r" + std::to_string(i), "GET", "/echo/b");
        auto frame = conn->next_text();
        auto t2 = clock::now();
        ASSERT_TRUE(frame);
        if (frame->find("\"type\":\"response\"") == std::string::npos) {  // skip anything else
            --i;
            continue;
        }
        if (i < 100) continue;  // warm-up
        direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tunnel.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    const double t50 = percentile(tunnel, 0.5), t99 = percentile(tunnel, 0.99);
    std::printf("tunnel bench: %d requests, loopback\n", n);
    std::printf("  direct to local target: p50 %.0f us, p99 %.0f us\n", d50, d99);
    std::printf("  through the tunnel:     p50 %.0f us, p99 %.0f us\n", t50, t99);
    std::printf("  added per request:      p50 %.0f us, p99 %.0f us (goal: p50 under 1000 us)\n", t50 - d50,
                t99 - d99);
    std::printf("  ratio tunnel/direct:    p50 %.2f\n", t50 / d50);
    pool.run(client.disconnect());
}
