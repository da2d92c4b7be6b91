#pragma once
// Waits until every worker thread of the application has finished what it was running (one
// job per thread, each holding its thread until all of them run, or until `limit` has passed),
// and then until the serial worker has let go of the handles that finished tasks passed to it.
// A command task that has answered may still be ending; after this it has, so the last hold on
// the application is the test's own (an application ended on its own worker cannot join it,
// and one ended late would outlive the test's own run time, or end during the process's exit).
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"

namespace pw::testing {

inline void quiesce_workers(const AppHandle& app, std::chrono::seconds limit = std::chrono::seconds(20)) {
    struct Meeting {
        std::mutex mu;
        std::condition_variable cv;
        unsigned expected = 1;
        unsigned arrived = 0;
        bool all_here() const { return arrived >= expected; }
    };
    auto m = std::make_shared<Meeting>();
    m->expected = app.config().worker_threads == 0 ? 1 : app.config().worker_threads;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 0; i < m->expected; ++i)
        boost::asio::post(app.executor(), [m, deadline] {
            std::unique_lock lk(m->mu);
            ++m->arrived;
            m->cv.notify_all();
            m->cv.wait_until(lk, deadline, [&] { return m->all_here(); });
        });
    {
        std::unique_lock lk(m->mu);
        m->cv.wait_until(lk, deadline, [&] { return m->all_here(); });
    }
    commands::wait_for_main_worker();
}

}  // namespace pw::testing
