// The step deadline of a proxy connection: one timer that later steps re-use.
#include "proxy/proxy_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "support/awaitable.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pw::tuple_awaitable;

struct Pair {
    tcp::socket a, b;
    explicit Pair(asio::io_context& ioc) : a(ioc), b(ioc) {
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        a.connect(acc.local_endpoint());
        acc.accept(b);
    }
};

// Steps armed and disarmed in order; the last one waits for a read that never comes. Gives the
// time until the read ended and whether the deadline said it expired.
struct Outcome {
    Clock::duration waited{};
    bool cancelled = false;
    bool expired = false;
};

Outcome last_step_of(std::vector<Clock::duration> earlier, Clock::duration last) {
    asio::io_context ioc;
    Pair p(ioc);
    Outcome out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            pw::Deadline dl(co_await asio::this_coro::executor);
            asio::steady_timer pause(ioc);
            for (auto d : earlier) {
                dl.arm(p.a, d);
                pause.expires_after(20ms);
                co_await pause.async_wait(tuple_awaitable);
                dl.disarm();
            }
            char byte = 0;
            const auto t0 = Clock::now();
            dl.arm(p.a, last);
            auto [ec, n] = co_await p.a.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            dl.disarm();
            out.waited = Clock::now() - t0;
            out.cancelled = ec == asio::error::operation_aborted;
            out.expired = dl.expired();
        },
        asio::detached);
    ioc.run();
    return out;
}

TEST(ProxyDeadline, EachStepEndsAtItsOwnDeadline) {
    struct Case {
        const char* what;
        std::vector<Clock::duration> earlier;
        Clock::duration last;
        Clock::duration before;  // the read must not end earlier than this
        Clock::duration within;  // ... and must end before this
    };
    const Case cases[] = {
        {"first step", {}, 150ms, 150ms, 5s},
        {"longer after a shorter disarmed one", {100ms}, 400ms, 400ms, 5s},
        {"shorter after a longer disarmed one", {10s}, 150ms, 150ms, 900ms},  // not left to the longer wait
        {"several steps", {30s, 50ms, 5s}, 300ms, 300ms, 5s},
        {"longer than one wait of the timer", {}, 1300ms, 1300ms, 6s},
        {"after a long step, beyond one wait", {60s}, 1200ms, 1200ms, 6s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = last_step_of(c.earlier, c.last);
        EXPECT_TRUE(o.cancelled);
        EXPECT_TRUE(o.expired);
        EXPECT_GE(o.waited, c.before);
        EXPECT_LT(o.waited, c.within);
    }
}

// A step renewed while it makes progress outlasts its length; once it stops, it ends one length
// after the last renewal.
TEST(ProxyDeadline, ARenewedStepEndsOneLengthAfterItsLastProgress) {
    asio::io_context ioc;
    Pair p(ioc);
    Outcome out;
    Clock::duration last_renewal{};
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            pw::Deadline dl(co_await asio::this_coro::executor);
            asio::steady_timer pause(ioc);
            char byte = 0;
            const auto t0 = Clock::now();
            dl.arm(p.a, 300ms);
            for (int i = 0; i < 8; ++i) {  // 800 ms of progress
                pause.expires_after(100ms);
                co_await pause.async_wait(tuple_awaitable);
                dl.renew();
            }
            last_renewal = Clock::now() - t0;
            auto [ec, n] = co_await p.a.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            dl.disarm();
            out.waited = Clock::now() - t0;
            out.cancelled = ec == asio::error::operation_aborted;
            out.expired = dl.expired();
        },
        asio::detached);
    ioc.run_for(10s);  // an expiry during the progress would leave the read waiting
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.expired);
    EXPECT_GE(out.waited, last_renewal + 300ms);
    EXPECT_LT(out.waited, last_renewal + 5s);
}

TEST(ProxyDeadline, DisarmedStepsCancelNothing) {
    asio::io_context ioc;
    Pair p(ioc);
    std::optional<boost::system::error_code> read_ec;
    bool expired = true;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            pw::Deadline dl(co_await asio::this_coro::executor);
            // A short step that ends in time; the wait it started must not hit the read below.
            dl.arm(p.a, 100ms);
            dl.disarm();
            char byte = 0;
            auto [ec, n] = co_await p.a.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            read_ec = ec;
            expired = dl.expired();
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ioc);
            t.expires_after(400ms);
            co_await t.async_wait(tuple_awaitable);
            co_await asio::async_write(p.b, asio::buffer("x", 1), tuple_awaitable);
        },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(read_ec.has_value());
    EXPECT_FALSE(*read_ec);
    EXPECT_FALSE(expired);
}

TEST(ProxyDeadline, EndingWithAPendingWaitIsHarmless) {
    asio::io_context ioc;
    Pair p(ioc);
    {
        pw::Deadline dl(ioc.get_executor());
        dl.arm(p.a, 50ms);
    }
    {
        pw::Deadline dl(ioc.get_executor());
        dl.arm(p.a, 10s);
        dl.disarm();
    }
    ioc.run_for(300ms);
    EXPECT_TRUE(p.a.is_open());
}

}  // namespace
