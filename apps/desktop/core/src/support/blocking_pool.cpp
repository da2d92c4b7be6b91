#include "support/blocking_pool.hpp"

#include <thread>
#include <unistd.h>

namespace pw {

std::shared_ptr<BlockingPool::Queue> BlockingPool::started() {
    std::lock_guard own(mu_);
    if (queue_ && owner_ == ::getpid()) return queue_;
    // First job, or the first of a forked child: the parent's threads are not here.
    queue_ = std::make_shared<Queue>();
    owner_ = ::getpid();
    for (std::size_t i = 0; i < threads_; ++i)
        std::thread([q = queue_] {
            for (;;) {
                std::unique_ptr<Job> job;
                {
                    std::unique_lock lk(q->mu);
                    q->cv.wait(lk, [&] { return !q->jobs.empty(); });
                    job = std::move(q->jobs.front());
                    q->jobs.pop_front();
                }
                job->run();
                job.reset();  // what it holds goes here, on this thread
            }
        }).detach();
    return queue_;
}

void BlockingPool::push(std::unique_ptr<Job> job) {
    auto q = started();
    {
        std::lock_guard lk(q->mu);
        q->jobs.push_back(std::move(job));
    }
    q->cv.notify_one();
}

}  // namespace pw
