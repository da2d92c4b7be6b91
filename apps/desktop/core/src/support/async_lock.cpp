/*
 * Passes ownership from holders to a queue of waiters. Each release or cancellation changes the
 * state under the mutex, grants what it can from the front of the queue, and completes those
 * waiters once the mutex is free. Ownership is recorded before the wake, so a newcomer cannot slip
 * in between.
 */
#include "support/async_lock.hpp"

#include <boost/asio/error.hpp>

namespace pw {

// The caller holds s.mu. With nobody holding the lock, a queue of reader, reader, writer grants
// both readers and leaves the writer; writer, reader grants the writer alone.
std::vector<detail::WaiterPtr> AsyncRwMutex::grant_locked(State& s) {
    std::vector<detail::WaiterPtr> out;
    while (!s.queue.empty()) {
        auto& e = s.queue.front();
        if (!can_grant(s, e.writer)) break;
        take(s, e.writer);
        e.waiter->done = true;
        out.push_back(std::move(e.waiter));
        bool was_writer = e.writer;
        s.queue.pop_front();
        if (was_writer) break;
    }
    return out;
}

void AsyncRwMutex::cancel(const std::shared_ptr<State>& s, const detail::WaiterPtr& w) {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lk(s->mu);
        // A grant that came first wins: the waiter already owns the lock, so the cancellation must
        // not report an abort.
        if (w->done) return;
        w->done = true;
        for (auto it = s->queue.begin(); it != s->queue.end(); ++it) {
            if (it->waiter == w) {
                s->queue.erase(it);
                break;
            }
        }
        // A cancelled writer at the front may have held readers back.
        woken = grant_locked(*s);
    }
    w->complete(boost::asio::error::operation_aborted);
    wake(woken);
}

bool AsyncRwMutex::try_lock_shared() {
    std::lock_guard lk(s_->mu);
    // Anyone queued makes this fail, even if the lock could be shared right now.
    if (!s_->queue.empty() || !can_grant(*s_, false)) return false;
    take(*s_, false);
    return true;
}

bool AsyncRwMutex::try_lock() {
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty() || !can_grant(*s_, true)) return false;
    take(*s_, true);
    return true;
}

void AsyncRwMutex::unlock_shared() {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lk(s_->mu);
        --s_->readers;
        woken = grant_locked(*s_);
    }
    wake(woken);
}

void AsyncRwMutex::unlock() {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lk(s_->mu);
        s_->writer = false;
        woken = grant_locked(*s_);
    }
    wake(woken);
}

void AsyncRwMutex::blocking_acquire(bool writer) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    {
        std::lock_guard lk(s_->mu);
        if (s_->queue.empty() && can_grant(*s_, writer)) {
            take(*s_, writer);
            return;
        }
        auto w = std::make_shared<detail::Waiter>();
        w->promise = p;
        s_->queue.push_back(Entry{writer, w});
    }
    // The granter has already taken the lock for this caller, so nothing is checked again.
    f.wait();
}

}  // namespace pw
