#pragma once
// A parked waiter that is woken either as an Asio completion handler (coroutines) or by
// fulfilling a promise (blocking callers). Used by the lock and the channel.
#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pw::detail {

struct Waiter;

// The waiters parked with a handler of one execution context. When the context shuts down
// their handlers are destroyed unrun, as Asio does with its own pending operations, so a
// coroutine parked on a lock or a channel goes with its io_context instead of leaking.
class WaiterRegistry : public boost::asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static inline boost::asio::execution_context::id id;

    explicit WaiterRegistry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    void add(std::weak_ptr<Waiter> w) {
        std::lock_guard lk(mu_);
        if (waiters_.size() >= prune_at_) {
            std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
            prune_at_ = std::max<std::size_t>(64, waiters_.size() * 2);
        }
        waiters_.push_back(std::move(w));
    }

private:
    inline void shutdown() override;

    std::mutex mu_;
    std::vector<std::weak_ptr<Waiter>> waiters_;
    std::size_t prune_at_ = 64;
};

struct Waiter : std::enable_shared_from_this<Waiter> {
    // Shared with the blocked thread, so it outlives whichever side finishes last.
    std::shared_ptr<std::promise<boost::system::error_code>> promise;
    bool done = false;  // set under the owner's mutex when woken or cancelled
    // Takes the waiter out of its owner's queue when its context shuts down.
    std::function<void()> on_abandon;

    // Parks a completion handler. It is resumed through its own executor, never inline.
    template <class Handler>
    void set_handler(Handler&& handler) {
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        {
            std::lock_guard lk(mu_);
            resume_ = [h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
                auto hex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
                boost::asio::post(hex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
        }
        boost::asio::use_service<WaiterRegistry>(ctx).add(weak_from_this());
    }

    // Completes the waiter; call without holding the owner's mutex.
    void complete(boost::system::error_code ec) {
        std::move_only_function<void(boost::system::error_code)> r;
        {
            std::lock_guard lk(mu_);
            r = std::exchange(resume_, nullptr);
        }
        if (r)
            r(ec);
        else if (auto p = promise)
            p->set_value(ec);
    }

    // Drops a parked handler unrun (its context is going away).
    void abandon() {
        std::move_only_function<void(boost::system::error_code)> r;
        {
            std::lock_guard lk(mu_);
            r = std::exchange(resume_, nullptr);
        }
        if (!r) return;
        if (auto f = std::exchange(on_abandon, nullptr)) f();
        // `r` (and with it a coroutine frame) is destroyed here, outside every lock.
    }

private:
    std::mutex mu_;
    std::move_only_function<void(boost::system::error_code)> resume_;
};

// Completes a handler at once, through its own executor.
template <class Handler>
void post_completion(Handler&& handler, boost::system::error_code ec) {
    auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    boost::asio::post(ex, [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

inline void WaiterRegistry::shutdown() {
    std::vector<std::weak_ptr<Waiter>> ws;
    {
        std::lock_guard lk(mu_);
        ws.swap(waiters_);
    }
    for (auto& w : ws)
        if (auto p = w.lock()) p->abandon();
}

using WaiterPtr = std::shared_ptr<Waiter>;

}  // namespace pw::detail
