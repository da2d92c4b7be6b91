#pragma once
// Waits until every worker thread of the application has finished what it was running (one
// job per thread, each holding its thread until all of them run), and then until the serial
// worker has let go of the handles that finished tasks passed to it. A command task that has
// answered may still be ending; after this it has, so the last hold on the application is the
// test's own (an application ended on its own worker cannot join it, and one ended late would
// outlive the test's own run time).
#include <boost/asio/post.hpp>
#include <latch>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"

namespace pw::testing {

inline void quiesce_workers(const AppHandle& app) {
    const auto n = static_cast<std::ptrdiff_t>(app.config().worker_threads == 0 ? 1 : app.config().worker_threads);
    auto all = std::make_shared<std::latch>(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) boost::asio::post(app.executor(), [all] { all->arrive_and_wait(); });
    all->wait();
    commands::wait_for_main_worker();
}

}  // namespace pw::testing
