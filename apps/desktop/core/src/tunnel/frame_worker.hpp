#pragma once
// The work of a large frame (reading it, Base64 of a large body, writing the answer) kept off
// the run time's shared threads: one thread of its own per io_context, made on first use and
// joined when the io_context shuts down, so a frame holds no worker that other tasks need.
// Small work runs where it is.
//
//   auto msg = co_await off_pool(text.size(), [&] { return read_message(text); });
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

namespace pw {

class FrameWorker : public boost::asio::execution_context::service {
public:
    using key_type = FrameWorker;
    static inline boost::asio::execution_context::id id;

    explicit FrameWorker(boost::asio::execution_context& context);
    ~FrameWorker() override;
    // Runs `job` on the worker's thread, in order.
    void run(std::move_only_function<void()> job);

    // The worker of the io_context behind `ex`.
    static FrameWorker& of(const boost::asio::any_io_executor& ex);

private:
    void shutdown() override;
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // started on the first job
};

// Work on fewer bytes than this runs on the caller's thread.
inline constexpr std::size_t kOffPoolBytes = 64 * 1024;

namespace detail {

// Starts `f` on the worker; the handler resumes on `ex`. A plain function: an initiation with
// captures made inside a coroutine's co_await is destroyed twice by GCC 12.
template <class R, class F>
auto run_on_worker(FrameWorker& worker, const boost::asio::any_io_executor& ex, F& f) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        [&worker, &f, ex](auto handler) {
            auto work = boost::asio::make_work_guard(ex);
            worker.run([&f, handler = std::move(handler), work = std::move(work)]() mutable {
                R r = f();
                boost::asio::post(work.get_executor(), [handler = std::move(handler), r = std::move(r)]() mutable {
                    std::move(handler)(std::move(r));
                });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace detail

// The result of `f()`, computed on the frame worker when `bytes` is large; the coroutine goes
// on on its own executor. `f` captures by reference.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_pool(std::size_t bytes, F f) {
    using R = std::invoke_result_t<F&>;
    if (bytes < kOffPoolBytes) co_return f();
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await detail::run_on_worker<R>(FrameWorker::of(ex), ex, f);
}

}  // namespace pw
