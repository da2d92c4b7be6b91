// Test kind: bench
// How long the window's thread stalls while the Ports screen polls: the favourites list (one
// lsof per favourite, one ps per listener) and one port lookup, dispatched from a thread that
// otherwise "paints" every 4 ms. Once with the main commands run on the calling thread, once
// on the serial worker. Run by bench/commands.sh.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "testing/commands_harness.hpp"

using namespace std::chrono;
using pw::testing::CommandHarness;
using pw::testing::Listener;

namespace {

struct Stalls {
    double longest_ms = 0;
    double poll_ms = 0;  // one poll's time from call to answer, the longest
    int polls = 0;
};

Stalls measure(CommandHarness& h, std::uint16_t looked_up, seconds length) {
    const auto period = milliseconds(4);
    Stalls s;
    std::atomic<bool> in_flight{false};
    std::atomic<long long> poll_ns{0};
    auto next_poll = steady_clock::now();
    auto last = steady_clock::now();
    const auto end = last + length;
    while (last < end) {
        auto now = steady_clock::now();
        s.longest_ms = std::max(s.longest_ms, duration<double, std::milli>(now - last - period).count());
        last = now;
        if (!in_flight && now >= next_poll) {
            in_flight = true;
            ++s.polls;
            auto started = steady_clock::now();
            h.call_async("get_port_info", {{"port", looked_up}}, [](pw::testing::CommandReply) {});
            h.call_async("list_favorite_ports", {}, [&, started](pw::testing::CommandReply r) {
                EXPECT_TRUE(r.ok) << r.text();
                long long ns = duration_cast<nanoseconds>(steady_clock::now() - started).count();
                if (ns > poll_ns) poll_ns = ns;
                in_flight = false;
            });
            next_poll = steady_clock::now() + milliseconds(100);
        }
        std::this_thread::sleep_until(now + period);
    }
    while (in_flight) std::this_thread::sleep_for(milliseconds(10));
    s.poll_ms = static_cast<double>(poll_ns.load()) / 1e6;
    return s;
}

}  // namespace

TEST(CommandsBench, DISABLED_WindowStallWithTenFavourites) {
    CommandHarness h;
    std::vector<std::unique_ptr<Listener>> listening;
    for (int i = 0; i < 10; ++i) {
        std::uint16_t port;
        if (i % 2 == 0) {
            listening.push_back(std::make_unique<Listener>());
            port = listening.back()->port();
        } else {
            port = Listener().port();  // nothing listens there afterwards
        }
        auto r = h.call("add_favorite_port", {{"request", {{"port", port}, {"name", "fav " + std::to_string(i)}}}});
        ASSERT_TRUE(r.ok) << r.text();
    }
    ASSERT_EQ(h.call("list_favorite_ports").value.size(), 10u);

    h.config->main_commands_inline = true;
    Stalls inline_run = measure(h, listening[0]->port(), seconds(8));
    h.config->main_commands_inline = false;
    Stalls worker_run = measure(h, listening[0]->port(), seconds(8));

    std::printf("window stall while polling 10 favourites (5 listening) and one port lookup:\n");
    std::printf("  on the window's thread:  longest stall %8.1f ms over %d polls (a poll takes up to %.1f ms)\n",
                inline_run.longest_ms, inline_run.polls, inline_run.poll_ms);
    std::printf("  on the serial worker:    longest stall %8.1f ms over %d polls (a poll takes up to %.1f ms)\n",
                worker_run.longest_ms, worker_run.polls, worker_run.poll_ms);
    std::printf("  ratio (thread / worker): %.0fx\n", inline_run.longest_ms / std::max(worker_run.longest_ms, 0.001));
}
