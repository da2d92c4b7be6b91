/*
 * Feeds queued jobs to a single thread: run() appends under mu_, loop() takes from the front, and
 * stopping_, once set, ends both.
 */
#include "tunnel/frame_worker.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace pw {

FrameWorker::FrameWorker(boost::asio::execution_context& context) : service(context) {}

FrameWorker::~FrameWorker() { shutdown(); }

FrameWorker& FrameWorker::of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<FrameWorker>(boost::asio::query(ex, boost::asio::execution::context));
}

void FrameWorker::run(std::move_only_function<void()> job) {
    std::lock_guard lk(mu_);
    if (stopping_) return;  // the io_context is going: the job goes with it
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
}

void FrameWorker::shutdown() {
    // Outlives both locked blocks, so the jobs' destructors run with mu_ free; one that called
    // run() would otherwise lock it twice.
    std::deque<std::move_only_function<void()>> left;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_one();
    }
    // Joined without mu_, which loop() needs to wake and see stopping_.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lk(mu_);
        left.swap(jobs_);
    }
    // Jobs not run hold their callers' handlers; they are dropped while the io_context lives.
}

void FrameWorker::loop() {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            // Checked before the queue: with three jobs waiting, none starts and shutdown() drops
            // all three.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so run() can queue more meanwhile.
        job();
    }
}

}  // namespace pw
