/*
 * Checks a bounded channel with copyable senders and one receiver, used from coroutines on an
 * io_context and from plain threads. Spawned coroutines do nothing until the context is pumped, so
 * the tests alternate channel calls with settle, which runs whatever is ready, and run_until,
 * which waits for a condition. Results come back through locals captured by reference, which must
 * outlive the coroutines. The cases cover order when full, closing from either end, cancellation,
 * and destroying a context with coroutines still parked in it.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

namespace {
// poll runs ready handlers without waiting, so a coroutine gets as far as its next real
// suspension. A context that has run out of work counts as stopped and poll would then return at
// once, hence the restart before it; the one after leaves the context usable for a later run.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
    io.restart();
}
// The 5 s limit applies to a single handler, not to the whole wait. A zero return means that
// nothing ran in that time or no work is left; the loop then gives up without reporting a failure,
// so callers check the outcome themselves afterwards.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    while (!done()) {
        if (io.stopped()) io.restart();
        if (io.run_one_for(5s) == 0) break;
    }
}
}  // namespace

TEST(Channel, SenderWaitsWhileFullAndOrderIsKept) {
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(99);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message, "channel full");

    std::vector<int> sent_done;
    for (int v : {3, 4}) {
        asio::co_spawn(io, [&, v, tx = tx]() mutable -> awaitable<void> {
            auto r = co_await tx.send(v);
            if (r) sent_done.push_back(v);
        }, asio::detached);
    }
    settle(io);
    EXPECT_TRUE(sent_done.empty()) << "a send into a full channel completed";
    EXPECT_FALSE(tx.try_send(5).has_value()) << "try_send jumped the waiting senders";

    // Taking 1 frees one slot, which goes to the longest waiting sender: the buffer becomes 2, 3
    // and the send of 4 stays parked.
    EXPECT_EQ(rx.try_recv(), 1);
    settle(io);
    EXPECT_EQ(sent_done, std::vector<int>{3});
    std::vector<int> got;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    }, asio::detached);
    run_until(io, [&] { return got.size() == 3; });
    // run_until stops as soon as the third value arrives, when the coroutine sending 4 may not yet
    // have resumed to record its success.
    settle(io);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(sent_done, (std::vector<int>{3, 4}));
}

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDeliveringWhatWasSent) {
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<std::string>(8);
    std::vector<std::string> got;
    bool closed = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        closed = true;
    }, asio::detached);
    settle(io);
    {
        // The copy and the moved-to sender both count as live, while the moved-from tx must not,
        // or the channel would never close.
        auto tx2 = tx;
        auto moved = std::move(tx);
        EXPECT_TRUE(tx2.try_send("a").has_value());
        EXPECT_TRUE(moved.try_send("b").has_value());
        settle(io);
        EXPECT_FALSE(closed);
        { auto keep = std::move(moved); }
        settle(io);
        EXPECT_FALSE(closed) << "closed while a copy of the sender lives";
        // tx2 dies right after this send, so the close may reach the receiver with c still queued;
        // c has to come out first.
        EXPECT_TRUE(tx2.try_send("c").has_value());
    }
    run_until(io, [&] { return closed; });
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, BufferedValuesOutliveTheSenders) {
    auto [tx, rx] = pw::make_channel<int>(4);
    asio::io_context io;
    { auto t = std::move(tx); ASSERT_TRUE(t.try_send(1)); ASSERT_TRUE(t.try_send(2)); }
    std::vector<std::optional<int>> got;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, PendingSendersFailWhenTheReceiverIsDropped) {
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::vector<std::string> results;
    for (int v : {2, 3}) {
        asio::co_spawn(io, [&, v, tx = tx]() mutable -> awaitable<void> {
            auto r = co_await tx.send(v);
            results.push_back(r ? "ok" : r.error().message);
        }, asio::detached);
    }
    std::thread blocked([&, t = tx]() mutable {
        // Whether the thread is already waiting or gets here after the receiver is gone, the send
        // must fail, so the timing does not matter.
        auto r = t.blocking_send(4);
        EXPECT_FALSE(r.has_value());
    });
    settle(io);
    pw::testing::stays([&] { return results.empty(); }, 20ms);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    run_until(io, [&] { return results.size() == 2; });
    blocked.join();
    EXPECT_EQ(results, (std::vector<std::string>{"channel closed", "channel closed"}));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(5).has_value());
    EXPECT_FALSE(tx.blocking_send(6).has_value());
    // Starts as true so that a coroutine that never finishes fails the test too.
    bool after = true;
    asio::co_spawn(io, [&]() -> awaitable<void> { after = (co_await tx.send(7)).has_value(); }, asio::detached);
    settle(io);
    EXPECT_FALSE(after);
}

TEST(Channel, CancelledSendDeliversNothingAndLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    int outcome = -1;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // The operator finishes with whichever side completes first and cancels the other. The
        // index tells which one won: 0 for the send, 1 for the timer; outcome stays -1 while
        // neither has.
        auto r = co_await (tx.send(2) || t.async_wait(use_awaitable));
        outcome = static_cast<int>(r.index());
    }, asio::detached);
    run_until(io, [&] { return outcome != -1; });
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled value arrived";
    // A cancelled send still listed as waiting would make try_send refuse here, since try_send may
    // not overtake waiting senders.
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, CancelledReceiveLosesNoValue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<int>(4);
    int outcome = -1;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (rx.recv() || t.async_wait(use_awaitable));
        outcome = static_cast<int>(r.index());
    }, asio::detached);
    run_until(io, [&] { return outcome != -1; });
    EXPECT_EQ(outcome, 1);
    ASSERT_TRUE(tx.try_send(9));
    std::optional<int> got;
    std::string err;
    // The completion handler records an exception's text so that a throwing recv ends the wait at
    // once and shows up in err.
    asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.recv(); }, [&](std::exception_ptr e) {
        try { if (e) std::rethrow_exception(e); } catch (const std::exception& x) { err = x.what(); }
    });
    run_until(io, [&] { return got.has_value() || !err.empty(); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(got, 9);
}

TEST(Channel, ThreadsSendIntoACoroutine) {
    asio::io_context io;
    auto [tx, rx] = pw::make_channel<std::pair<int, int>>(3);
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, t = tx]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(t.blocking_send({p, i}));
        });
    }
    { auto drop = std::move(tx); }
    std::map<int, std::vector<int>> got;
    bool closed = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        while (auto v = co_await rx.recv()) got[v->first].push_back(v->second);
        closed = true;
    }, asio::detached);
    // The receiver waits on plain threads only; the context must stay alive for it.
    io.run();
    for (auto& t : producers) t.join();
    EXPECT_TRUE(closed);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers));
    // Producers may interleave in any way, so order is checked per producer: seq[i] == i for 0 to
    // 499 rules out loss, repeats and reordering.
    for (auto& [p, seq] : got) {
        ASSERT_EQ(seq.size(), static_cast<std::size_t>(kEach)) << p;
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seq[static_cast<std::size_t>(i)], i);
    }
}

TEST(Channel, CapacityZeroActsAsOne) {
    auto [tx, rx] = pw::make_channel<int>(0);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, ParkedCoroutinesGoWithTheirContext) {
    struct Service {
        pw::Sender<int> tx;
        pw::Receiver<int> rx;
    };
    auto [tx, rx] = pw::make_channel<int>(1);
    // The service holds both channel ends and the coroutines below hold the service, so a frame
    // that outlived its context would keep all of it alive.
    auto svc = std::make_shared<Service>(Service{tx, std::move(rx)});
    ASSERT_TRUE(tx.try_send(1));
    {
        asio::io_context io;
        // A sender parked on the full channel, and a receive loop that owns the service.
        asio::co_spawn(io, [svc]() -> awaitable<void> { (void)co_await svc->tx.send(2); }, asio::detached);
        settle(io);
        asio::co_spawn(io, [svc]() -> awaitable<void> {
            // The long timer keeps this coroutine suspended before its receive loop. Receiving at
            // once would take 1 and let the parked send of 2 through.
            asio::steady_timer t(co_await asio::this_coro::executor, 10s);
            co_await t.async_wait(use_awaitable);
            while (co_await svc->rx.recv()) {
            }
        }, asio::detached);
        settle(io);
    }
    EXPECT_EQ(svc.use_count(), 1);
    EXPECT_EQ(svc->rx.try_recv(), 1);
    EXPECT_EQ(svc->rx.try_recv(), std::nullopt) << "the dropped send was delivered";
    EXPECT_TRUE(tx.try_send(3));

    // A receiver parked in recv goes too, and the channel stays usable from plain threads.
    {
        asio::io_context io;
        ASSERT_EQ(svc->rx.try_recv(), 3);
        asio::co_spawn(io, [svc]() -> awaitable<void> {
            while (co_await svc->rx.recv()) {
            }
        }, asio::detached);
        settle(io);
    }
    EXPECT_EQ(svc.use_count(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(svc->rx.try_recv(), 4);
}
