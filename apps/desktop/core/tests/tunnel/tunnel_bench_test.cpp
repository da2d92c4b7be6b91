// Test kind: bench
// Benchmarks of the tunnel client, disabled as tests; bench/tunnel.sh runs them.
// - Added latency: requests pushed through the test tunnel server, the tunnel client and the
//   local target, against the same requests sent to the local target directly.
// - Hostile frames: the time to the answer to a frame with 200,000 keys, and how long a task
//   of the client's run time waited meanwhile; the memory a 40 MB frame of "[" costs.
#include "tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <tuple>

#include "support/awaitable.hpp"
#include "tunnel/tunnel_forward.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/tunnel_hostile_server.hpp"

using namespace pw;
using namespace pw::testing;

namespace {
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1;
}

// Starts the peak resident size afresh (Linux: clear_refs 5).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Measures how late a 1 ms timer on the pool fires, the largest delay seen, while it runs.
class LatenessProbe {
public:
    explicit LatenessProbe(boost::asio::any_io_executor ex) : timer_(ex) {
        boost::asio::co_spawn(
            ex,
            [this]() -> boost::asio::awaitable<void> {
                while (!stop_) {
                    const auto due = std::chrono::steady_clock::now() + 1ms;
                    timer_.expires_at(due);
                    (void)co_await timer_.async_wait(pw::tuple_awaitable);
                    const auto late = std::chrono::steady_clock::now() - due;
                    worst_ = std::max<std::int64_t>(worst_, std::chrono::duration_cast<std::chrono::microseconds>(late).count());
                }
                done_ = true;
            },
            boost::asio::detached);
    }
    ~LatenessProbe() {
        stop_ = true;
        wait_until([&] { return done_.load(); }, 5s);
    }
    double worst_ms() const { return static_cast<double>(worst_.load()) / 1000.0; }

private:
    boost::asio::steady_timer timer_;
    std::atomic<bool> stop_{false}, done_{false};
    std::atomic<std::int64_t> worst_{0};
};

// A request frame whose member `member` is an object of `keys` keys.
std::string many_keys_frame(const std::string& member, int keys, bool string_values) {
    std::string f = R"({"type":"request","requestId":"big","method":"GET","path":"/echo/k",)";
    if (member != "headers") f += R"("headers":{},)";
    f += "\"" + member + "\":{";
    for (int i = 0; i < keys; ++i) {
        if (i) f += ',';
        f += "\"k" + std::to_string(i) + "\":" + (string_values ? "\"v\"" : "1");
    }
    f += "}}";
    return f;
}

// A WebSocket peer of the test server that answers each text frame at once with `answer`:
// the bench's own round trip, the client's work and the local request left out. Ends with the
// connection.
boost::asio::awaitable<void> answering_peer(std::uint16_t port, std::shared_ptr<const std::string> answer) {
    namespace beast = boost::beast;
    using boost::asio::ip::tcp;
    beast::websocket::stream<beast::tcp_stream> ws(co_await boost::asio::this_coro::executor);
    auto [ec] = co_await ws.next_layer().async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                                       tuple_awaitable);
    if (ec) co_return;
    ws.next_layer().socket().set_option(tcp::no_delay(true), ec);
    std::tie(ec) = co_await ws.async_handshake("localhost:" + std::to_string(port), "/ws/connect?subdomain=peer-000000",
                                               tuple_awaitable);
    ws.text(true);
    while (!ec) {
        beast::flat_buffer buf;
        std::tie(ec, std::ignore) = co_await ws.async_read(buf, tuple_awaitable);
        if (!ec) std::tie(ec, std::ignore) = co_await ws.async_write(boost::asio::buffer(*answer), tuple_awaitable);
    }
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

    // The peer answers with the client's own response frame, so the server reads the same bytes.
    conn->send_request("first", "GET", "/echo/b");
    auto first = conn->next_text();
    ASSERT_TRUE(first);
    boost::asio::co_spawn(pool.executor(), answering_peer(server.port(), std::make_shared<const std::string>(*first)),
                          boost::asio::detached);
    auto peer = server.wait_connection();
    ASSERT_TRUE(peer);

    LocalHttpClient http{pool.executor()};
    std::vector<double> direct, tunnel, own;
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
        peer->send_request("p" + std::to_string(i), "GET", "/echo/b");
        ASSERT_TRUE(peer->next_text());
        auto t3 = clock::now();
        if (i < 100) continue;  // warm-up
        direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tunnel.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        own.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    const double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    const double t50 = percentile(tunnel, 0.5), t99 = percentile(tunnel, 0.99);
    std::printf("tunnel bench: %d requests, loopback\n", n);
    std::printf("  direct to local target: p50 %.0f us, p99 %.0f us\n", d50, d99);
    std::printf("  through the tunnel:     p50 %.0f us, p99 %.0f us\n", t50, t99);
    std::printf("  added per request:      p50 %.0f us, p99 %.0f us (goal: p50 under 1000 us)\n", t50 - d50,
                t99 - d99);
    std::printf("  ratio tunnel/direct:    p50 %.2f\n", t50 / d50);
    // The test server and its two hops, to a peer that answers at once: part of "added".
    std::printf("  the bench's own round trip (test server to a peer that answers at once): p50 %.0f us, p99 %.0f us\n",
                percentile(own, 0.5), percentile(own, 0.99));
    pool.run(client.disconnect());
}

TEST(TunnelBench, DISABLED_HostileFrames) {
    IoPool pool{1};  // one worker: a frame that holds it holds everything else
    IoPool drain_pool{1};  // the test's own reading of the events stays off it
    LocalTarget target;
    HostileTunnelServer server;
    auto [tx, rx] = make_channel<TunnelEvent>(50);
    EventLog drain(drain_pool.executor(), std::move(rx));
    TunnelClient client(pool.executor(),
                        TunnelConfig{"bench", server.url() + "/ws/connect", "bench-000000", "127.0.0.1", target.port()},
                        std::move(tx));
    pool.run(client.connect());
    auto conn = server.wait_connection();
    ASSERT_TRUE(conn);
    conn->send_connected("https://bench.example");
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::minutes(30);

    std::printf("tunnel bench: hostile frames\n");
    const std::vector<std::pair<std::string, bool>> members = {{"x", false}, {"headers", true}};
    for (const auto& [member, strings] : members) {
        const std::string frame = many_keys_frame(member, 200000, strings);
        LatenessProbe probe(pool.executor());
        const auto t0 = clock::now();
        conn->send_text(frame);
        auto answer = conn->next_text(limit);
        const auto t1 = clock::now();
        ASSERT_TRUE(answer);
        std::printf("  200,000 keys under \"%s\" (%.1f MB): answer after %.0f ms, run time held up to %.0f ms\n",
                    member.c_str(), static_cast<double>(frame.size()) / 1e6,
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), probe.worst_ms());
    }

    {
        std::string deep(40u << 20, '[');
        const double before = status_mib("VmRSS");
        reset_peak();
        const auto t0 = clock::now();
        conn->send_text(deep);
        conn->send_text(R"({"type":"ping","timestamp":1})");
        auto pong = conn->next_text(limit);
        const auto t1 = clock::now();
        ASSERT_TRUE(pong);
        const double peak = status_mib("VmHWM");
        const double after = status_mib("VmRSS");
        std::printf("  40 MB of \"[\": done after %.0f ms, peak %.0f MiB above the %.0f MiB before, %.0f MiB kept after\n",
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), peak - before, before, after - before);
    }
    pool.run(client.disconnect());
}
