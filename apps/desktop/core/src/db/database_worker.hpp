#pragma once
// The database's own thread. Every statement may wait up to the busy time-out for another
// process's lock, so coroutines on the run time never call the repositories themselves:
//
//   auto rows = co_await pw::db::run(pw::db::DomainRepository::get_all);
//   auto row = co_await pw::db::run(pw::db::DomainRepository::get, id);  // arguments are copied
//
// One thread, as the one connection serialises every statement anyway. Values go in as
// arguments, not captures (see support/blocking_pool.hpp). Plain threads (start-up on the main
// thread, the serial worker of the main commands) use call(f), which waits for the job: one
// queue for all, so a job's statements run with no other job's between them, and nothing runs
// before an init that was queued first.
#include <boost/asio/awaitable.hpp>
#include <future>
#include <type_traits>
#include <utility>

#include "support/blocking_pool.hpp"

namespace pw::db {

// The process's database thread (a forked child gets its own).
BlockingPool& database_worker();

template <class F, class... Args>
auto run(F&& f, Args&&... args)
    -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    return database_worker().run(std::forward<F>(f), std::forward<Args>(args)...);
}

// The same from a plain thread that may block (never from the database thread itself).
template <class F>
auto call(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> done;
    auto result = done.get_future();
    database_worker().post([&f, &done] { done.set_value(f()); });
    return result.get();
}

}  // namespace pw::db
