#pragma once
// Running asynchronous code in tests: an io_context run by a few threads for as long as the
// object lives, or one coroutine on an io_context of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace pw::testing {

class IoPool {
public:
    explicit IoPool(int threads = 2);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the awaitable on the pool and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Runs a coroutine on an io_context of its own on this thread and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return f.get();
}

}  // namespace pw::testing
