#pragma once
// A parked waiter that is woken either as an Asio completion handler (coroutines) or by
// fulfilling a promise (blocking callers). Used by the lock and the channel.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace pw::detail {

struct Waiter {
    std::move_only_function<void(boost::system::error_code)> resume;
    // Shared with the blocked thread, so it outlives whichever side finishes last.
    std::shared_ptr<std::promise<boost::system::error_code>> promise;
    bool done = false;  // set under the owner's mutex when woken or cancelled

    // The handler is resumed through its own executor, never inline.
    template <class Handler>
    void set_handler(Handler&& handler) {
        resume = [h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
            auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
            boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
    }

    // Completes the waiter; call without holding the owner's mutex.
    void complete(boost::system::error_code ec) {
        if (resume) {
            auto r = std::move(resume);
            resume = nullptr;
            r(ec);
        } else if (auto p = promise) {
            p->set_value(ec);
        }
    }
};

using WaiterPtr = std::shared_ptr<Waiter>;

}  // namespace pw::detail
