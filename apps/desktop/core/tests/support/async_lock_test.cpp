/*
 * Exercises pw::RwLock through awaited, blocking and try calls and checks who gets the lock next.
 * In the queueing tests a guard taken up front keeps the lock busy, coroutines are spawned and
 * settled one by one so that they queue in a known order, and dropping the guard starts the
 * hand-over. Others cancel a waiter, destroy the context it is parked on, or mix threads with
 * coroutines. Guards release the lock when they are destroyed, so scopes and reset() calls decide
 * the order of events.
 */
#include "support/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Runs the context until `done` or no work is left.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    while (!done()) {
        // A context that ran out of work is stopped, and run_one_for() would then return 0 at
        // once; the restart lets it take up newly queued handlers.
        if (io.stopped()) io.restart();
        // Zero means that no handler ran within five seconds or that no work is left. The loop
        // gives up without an error, and the caller's own expectations report the missing result.
        if (io.run_one_for(5s) == 0) break;
    }
}

// Lets every ready handler run.
void settle(asio::io_context& io) {
    // The first restart is needed because poll() does nothing on a stopped context; the second
    // undoes the stop that poll() itself causes when it runs out of work.
    io.restart();
    io.poll();
    io.restart();
}

// Has no lock of its own: the tests that use it add events from handlers run on the test's single
// thread.
struct Journal {
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
};

}  // namespace

TEST(RwLock, ReaderQueuedBehindAWaitingWriterWaits) {
    asio::io_context io;
    pw::RwLock<int> lock(0);
    Journal j;
    auto first_reader = std::make_shared<std::optional<pw::RwLock<int>::ReadGuard>>();
    // The lock is free at this point, so the blocking call returns at once and does not stall the
    // thread that has to run the context.
    first_reader->emplace(lock.blocking_read());

    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto g = co_await lock.write();
        *g = 1;
        j.add("writer");
    }, asio::detached);
    // Parks the writer before the reader is spawned; without this step the order of arrival would
    // not be fixed.
    settle(io);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto g = co_await lock.read();
        j.add("late reader saw " + std::to_string(*g));
    }, asio::detached);
    settle(io);
    EXPECT_TRUE(j.events.empty()) << "the late reader passed a waiting writer";
    // Only a reader holds the lock, yet try_read() is refused too: it must not overtake the queued
    // writer either.
    EXPECT_FALSE(lock.try_read().has_value());

    // Frees the lock for the writer, whose guard goes at the end of its coroutine and lets the
    // reader in. The reader therefore sees 1, not the initial 0.
    first_reader->reset();
    settle(io);
    EXPECT_EQ(j.events, (std::vector<std::string>{"writer", "late reader saw 1"}));
}

TEST(RwLock, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    pw::RwLock<int> lock(0);
    Journal j;
    // Held until all five waiters are queued, so none can get in early.
    std::optional<pw::RwLock<int>::WriteGuard> holder(lock.blocking_write());
    std::vector<std::shared_ptr<asio::steady_timer>> hold;
    // Each waiter holds the lock over one turn of the loop, so overlapping readers show.
    auto reader = [&](std::string name) -> awaitable<void> {
        auto g = co_await lock.read();
        j.add(name + "+");
        // Suspends once with the guard still held, which gives another admitted reader the chance
        // to log its "+" before this one logs its "-".
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        j.add(name + "-");
    };
    auto writer = [&](std::string name) -> awaitable<void> {
        auto g = co_await lock.write();
        j.add(name + "+");
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        j.add(name + "-");
    };
    for (auto [name, is_writer] : std::vector<std::pair<std::string, bool>>{
             {"w1", true}, {"r1", false}, {"r2", false}, {"w2", true}, {"r3", false}}) {
        asio::co_spawn(io, is_writer ? writer(name) : reader(name), asio::detached);
        // Settling after each spawn makes the order of the list the order of the queue.
        settle(io);
    }
    EXPECT_TRUE(j.events.empty());
    holder.reset();
    // Five waiters log two events each, hence ten.
    run_until(io, [&] { return j.events.size() == 10; });
    // r1 and r2 are neighbours in the queue and share the lock, so their events interleave. r3 is
    // a reader as well but came after w2 and has to wait for it.
    EXPECT_EQ(j.events, (std::vector<std::string>{"w1+", "w1-", "r1+", "r2+", "r1-", "r2-", "w2+", "w2-",
                                                  "r3+", "r3-"}));
}

TEST(RwLock, WaitCancelledByATimerLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    pw::RwLock<int> lock(0);
    std::optional<pw::RwLock<int>::WriteGuard> holder(lock.blocking_write());
    int outcome = -1;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // The operator finishes with the first branch to succeed and cancels the other. The index
        // is 0 for the lock and 1 for the timer; as `holder` is never released during the wait,
        // only the timer can win.
        auto r = co_await (lock.write() || t.async_wait(use_awaitable));
        outcome = static_cast<int>(r.index());
    }, asio::detached);
    run_until(io, [&] { return outcome != -1; });
    EXPECT_EQ(outcome, 1);
    // Nobody is left in the queue: after the holder goes the lock is free at once.
    holder.reset();
    EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLock, CancelledWriterAtTheFrontLetsTheReadersBehindIt) {
    asio::io_context io;
    pw::RwLock<int> lock(0);
    std::optional<pw::RwLock<int>::ReadGuard> reading(lock.blocking_read());
    asio::cancellation_signal sig;
    std::exception_ptr writer_error;
    bool writer_done = false, reader_in = false;
    // The slot bound to the completion handler carries the signal into the coroutine, where it
    // reaches the pending write().
    asio::co_spawn(io, [&]() -> awaitable<void> { auto g = co_await lock.write(); },
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                       writer_error = e;
                       writer_done = true;
                   }));
    settle(io);
    // This reader could share the lock with `reading`; the queued writer ahead of it is all that
    // keeps it out.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto g = co_await lock.read();
        reader_in = true;
    }, asio::detached);
    settle(io);
    EXPECT_FALSE(reader_in);
    // Terminal is the type that a coroutine started by co_spawn reacts to by default; weaker types
    // would be filtered out.
    sig.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(writer_done);
    ASSERT_TRUE(writer_error);
    try {
        std::rethrow_exception(writer_error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // `reading` is still held here, so no release has woken the reader: removing the cancelled
    // writer must itself let it in.
    EXPECT_TRUE(reader_in) << "the reader behind the cancelled writer still waits";
}

TEST(RwLock, CancellationAfterTheGrantKeepsTheLockConsistent) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    pw::RwLock<int> lock(0);
    int outcome = -1;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        // Ten seconds is far longer than the test needs. The lock is free, so the read wins and it
        // is the timer that gets cancelled.
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        auto r = co_await (lock.read() || t.async_wait(use_awaitable));
        outcome = static_cast<int>(r.index());
    }, asio::detached);
    run_until(io, [&] { return outcome != -1; });
    EXPECT_EQ(outcome, 0);
    settle(io);
    // The winning guard lives in `r` until the coroutine ends. A write lock is granted only if
    // neither that guard nor a leftover of the wait still counts as a reader.
    EXPECT_TRUE(lock.try_write().has_value()) << "the guard of the winning branch was released";
}

TEST(RwLock, BlockingCallersAndCoroutinesShareTheLock) {
    asio::io_context io;
    pw::RwLock<std::vector<int>> lock;
    std::optional<pw::RwLock<std::vector<int>>::WriteGuard> held(lock.blocking_write());
    bool got = false;
    // The coroutine waits on a lock held by a plain thread; the context must not run dry meanwhile.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto g = co_await lock.read();
        got = g->size() == 1;
    }, asio::detached);
    std::thread releaser([&] {
        // Gives the coroutine time to start waiting, so that the lock is released from another
        // thread while the context has nothing else to do.
        std::this_thread::sleep_for(50ms);
        (*held)->push_back(7);
        held.reset();
    });
    // Returns when no work is left. If a parked waiter did not count as work, this would end early
    // and `got` would stay false.
    io.run();
    releaser.join();
    EXPECT_TRUE(got);

    // A blocking writer waits for a coroutine's read guard.
    std::promise<void> reading, release;
    // Needs a thread and a context of its own, because the coroutine blocks its thread on
    // `release` while it holds the read guard.
    std::thread holder([&] {
        asio::io_context io2;
        asio::co_spawn(io2, [&]() -> awaitable<void> {
            auto g = co_await lock.read();
            reading.set_value();
            release.get_future().wait();
        }, asio::detached);
        io2.run();
    });
    // The writer may start only once the read guard is held, or it could get the lock first.
    reading.get_future().wait();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto g = lock.blocking_write();
        g->push_back(8);
        wrote = true;
    });
    pw::testing::stays([&] { return !wrote.load(); }, 30ms);
    EXPECT_FALSE(wrote.load());
    // Must come before the joins: the writer waits for the read guard, and the guard waits for
    // this promise.
    release.set_value();
    writer.join();
    holder.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(lock.blocking_read()->size(), 2u);
}

TEST(RwLock, TryLocksRespectHoldersAndTheQueue) {
    pw::RwLock<int> lock(5);
    {
        auto r1 = lock.try_read();
        ASSERT_TRUE(r1.has_value());
        EXPECT_EQ(**r1, 5);
        // This second guard is a temporary and is gone at the end of the statement, so the refusal
        // in the next check is due to `r1` alone.
        EXPECT_TRUE(lock.try_read().has_value());
        EXPECT_FALSE(lock.try_write().has_value());
    }
    {
        auto w = lock.try_write();
        ASSERT_TRUE(w.has_value());
        **w = 6;
        EXPECT_FALSE(lock.try_read().has_value());
        EXPECT_FALSE(lock.try_write().has_value());
    }
    EXPECT_EQ(*lock.blocking_read(), 6);
}

TEST(RwLock, ManyCoroutinesOnAPoolNeverOverlapAWriter) {
    asio::thread_pool pool(4);
    struct Shared {
        long value = 0;
        int readers = 0;
    };
    pw::RwLock<Shared> lock;
    // Atomics kept outside the lock, so they can show an overlap even when the lock fails to
    // prevent it.
    std::atomic<int> active_readers{0}, active_writers{0}, violations{0}, finished{0};
    constexpr int kTasks = 40, kRounds = 50;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(pool, [&, t]() -> awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                if ((t + i) % 4 == 0) {
                    auto g = co_await lock.write();
                    // fetch_add() returns the count before the addition, so anything but 0 means
                    // that another writer is inside.
                    if (active_writers.fetch_add(1) != 0 || active_readers.load() != 0) ++violations;
                    g->value += 1;
                    // Gives up the pool thread with the guard still held, so other tasks run
                    // meanwhile and the coroutine may resume on a different thread.
                    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                    active_writers.fetch_sub(1);
                } else {
                    auto g = co_await lock.read();
                    active_readers.fetch_add(1);
                    if (active_writers.load() != 0) ++violations;
                    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
                    active_readers.fetch_sub(1);
                }
            }
            ++finished;
        }, asio::detached);
    }
    // Waits until the pool has no work left, so the counters read below are final.
    pool.join();
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_EQ(violations.load(), 0);
    long writes = 0;
    for (int t = 0; t < kTasks; ++t)
        for (int i = 0; i < kRounds; ++i) writes += (t + i) % 4 == 0;
    // The value is a plain long, so a lost update would show here. Of the 40 * 50 = 2000 rounds a
    // quarter write, which makes 500.
    EXPECT_EQ(lock.blocking_read()->value, writes);
}

TEST(RwLock, WaitersGoWithTheirContext) {
    auto lock = std::make_shared<pw::RwLock<int>>(0);
    std::optional<pw::RwLock<int>::WriteGuard> held(lock->blocking_write());
    {
        asio::io_context io;
        // The coroutines own the lock too: without the context taking them down this is a cycle.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(io, [lock, i]() -> awaitable<void> {
                // The middle one waits to write and its neighbours to read, so both kinds of
                // waiter are parked when the context goes.
                if (i == 1) {
                    auto g = co_await lock->write();
                } else {
                    auto g = co_await lock->read();
                }
            }, asio::detached);
        settle(io);
    }
    // Only the test's own pointer may remain; each coroutine frame that survived would keep
    // another copy.
    EXPECT_EQ(lock.use_count(), 1) << "a parked coroutine outlived its io_context";
    held.reset();
    EXPECT_TRUE(lock->try_write().has_value()) << "the dropped waiters are still queued";
}
