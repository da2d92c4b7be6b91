/*
 * Collects a tunnel client's events into a list that a test can read or wait on from another
 * thread. The constructor spawns a coroutine that turns each received event into JSON, appends it
 * under a mutex and wakes the waiters; once the receiver yields nothing more, it sets the ended
 * flag. The accessors take the same mutex, and event_summary shortens one stored event for
 * comparisons.
 */
#include "testing/tunnel_event_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <mutex>

namespace pw::testing {

namespace asio = boost::asio;

struct EventLog::State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ordered_json> events;
    bool ended = false;
};

// The coroutine holds its own reference to State instead of `this`, so the log may be destroyed
// while the coroutine is still suspended in recv.
EventLog::EventLog(asio::any_io_executor ex, Receiver<TunnelEvent> rx) : st_(std::make_shared<State>()) {
    asio::co_spawn(
        ex,
        [st = st_, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto ev = co_await rx.recv()) {
                // Taken after recv resumes and released before the next one, so the mutex is not
                // held across a suspension.
                std::lock_guard lk(st->mu);
                st->events.push_back(to_json(*ev));
                st->cv.notify_all();
            }
            std::lock_guard lk(st->mu);
            st->ended = true;
            st->cv.notify_all();
        },
        asio::detached);
}

std::vector<ordered_json> EventLog::events() const {
    std::lock_guard lk(st_->mu);
    return st_->events;
}
std::size_t EventLog::size() const {
    std::lock_guard lk(st_->mu);
    return st_->events.size();
}
bool EventLog::wait_size(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [&] { return st_->events.size() >= n; });
}
std::optional<std::size_t> EventLog::wait_for(const std::function<bool(const ordered_json&)>& pred,
                                              std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    std::optional<std::size_t> found;
    // Each wake-up scans again from index 0, so events that came before the call count too and the
    // earliest match wins. `pred` runs with the mutex held and must not call back into this log.
    st_->cv.wait_for(lk, timeout, [&] {
        for (std::size_t i = 0; i < st_->events.size(); ++i)
            if (pred(st_->events[i])) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}
bool EventLog::ended() const {
    std::lock_guard lk(st_->mu);
    return st_->ended;
}

std::string event_summary(const ordered_json& e) {
    const auto type = e["type"].get<std::string>();
    // JSON null becomes the text "null"; any other value must be a string, or get throws.
    auto str = [](const ordered_json& v) { return v.is_null() ? std::string("null") : v.get<std::string>(); };
    if (type == "stateChanged") return "stateChanged(" + e["state"].get<std::string>() + "," + str(e["message"]) + ")";
    if (type == "connected") return "connected(" + str(e["public_url"]) + ")";
    if (type == "disconnected") return "disconnected(" + str(e["reason"]) + ")";
    if (type == "error") return "error(" + str(e["message"]) + ")";
    return type;
}

}  // namespace pw::testing
