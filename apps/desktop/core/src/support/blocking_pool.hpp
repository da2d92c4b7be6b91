#pragma once
// Threads of their own for blocking work (SQLite, key generation, programs): a coroutine on the
// run time awaits the work instead of holding one of the run time's threads while it blocks.
//
//   static pw::BlockingPool pool(1);
//   auto row = co_await pool.run(Repository::get, id);
//
// The coroutine resumes on its own executor. When that executor's context shuts down first,
// the coroutine is destroyed unresumed (as with a lock it waits for), so the job owns what it
// uses: its arguments are copies, and `f` refers to nothing in the awaiting coroutine.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/waiter.hpp"

namespace pw {

class BlockingPool {
public:
    // `threads` threads (at least one), started at the first job of each process (a forked
    // child starts its own). They are detached and live until the process ends; a job still
    // queued at exit is dropped.
    explicit BlockingPool(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job() on a thread of the pool; `job` may be move-only.
    template <class F>
    void post(F&& job) {
        push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(job)));
    }

    // Runs f(args...) on a thread of the pool and resumes with its result. The arguments are
    // copied here, in a plain function, and `f` should capture nothing that points into
    // itself: GCC 12 moves a closure made inside a co_await expression byte for byte, which
    // breaks a std::string it holds. So pass values as arguments, not as captures:
    //   co_await pool.run(Repository::get, id);
    //   co_await pool.run([](const Domain& d) { ...; }, domain);
    template <class F, class... Args>
    auto run(F&& f, Args&&... args)
        -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
        using Fn = std::decay_t<F>;
        using Tuple = std::tuple<std::decay_t<Args>...>;
        using R = std::invoke_result_t<Fn&, std::decay_t<Args>&...>;
        static_assert(!std::is_void_v<R>, "a blocking job returns a value");
        auto slot = std::make_shared<Slot<R>>();
        auto job = std::make_unique<JobOf<Runner<Fn, Tuple, R>>>(
            Runner<Fn, Tuple, R>{Fn(std::forward<F>(f)), Tuple(std::forward<Args>(args)...), slot});
        return await_result<R>(std::move(slot), std::move(job));
    }

private:
    // Each job on the heap, never moved once queued.
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        template <class G>
        explicit JobOf(G&& g) : fn(std::forward<G>(g)) {}
        void run() override { fn(); }
        F fn;
    };
    template <class R>
    struct Slot {
        std::optional<R> value;
        std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
    };
    template <class F, class Tuple, class R>
    struct Runner {
        F f;
        Tuple args;
        std::shared_ptr<Slot<R>> slot;
        void operator()() {
            slot->value.emplace(std::apply(f, args));
            slot->waiter->complete({});
        }
    };
    template <class R>
    boost::asio::awaitable<R> await_result(std::shared_ptr<Slot<R>> slot, std::unique_ptr<Job> job) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [&](auto handler) {
                slot->waiter->set_handler(std::move(handler));
                push(std::move(job));  // only now: the job may complete at once
            },
            boost::asio::use_awaitable);
        co_return std::move(*slot->value);
    }
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::unique_ptr<Job>> jobs;
    };
    void push(std::unique_ptr<Job> job);
    std::shared_ptr<Queue> started();

    std::size_t threads_;
    std::mutex mu_;
    std::shared_ptr<Queue> queue_;
    int owner_ = 0;  // the process that started the threads
};

}  // namespace pw
