#include "proxy/proxy_deadline.hpp"

#include <algorithm>
#include <cstdint>

namespace pw {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
using Clock = std::chrono::steady_clock;
// A pending wait reaches at most this far ahead; the handler then waits again for what is
// left. Steps of a second or more so never restart the timer: they only move the deadline.
constexpr Clock::duration kMaxWait = std::chrono::seconds(1);
}  // namespace

struct Deadline::State {
    Deadline* owner = nullptr;  // null once the Deadline is gone
    tcp::socket* sock = nullptr;
    Clock::time_point at{};     // end of the current step
    Clock::duration span{};     // the step's length, as armed
    Clock::time_point wake{};   // expiry of the pending wait
    std::uint64_t wait_id = 0;  // only the handler of the latest wait counts
    bool waiting = false;
    bool armed = false;
    bool expired = false;
};

Deadline::Deadline(const asio::any_io_executor& ex) : timer_(ex), state_(std::make_shared<State>()) {
    state_->owner = this;
}

Deadline::~Deadline() {
    state_->owner = nullptr;
    state_->armed = false;
}

bool Deadline::expired() const { return state_->expired; }

void Deadline::start_wait(Clock::time_point now) {
    State& st = *state_;
    st.wake = std::min(st.at, now + kMaxWait);
    timer_.expires_at(st.wake);  // a pending wait ends as aborted; its handler is out of date
    const auto id = ++st.wait_id;
    st.waiting = true;
    timer_.async_wait([st = state_, id](error_code ec) {
        if (id != st->wait_id) return;
        st->waiting = false;
        if (ec || !st->armed || !st->owner) return;
        const auto t = Clock::now();
        if (t < st->at) {
            st->owner->start_wait(t);
            return;
        }
        st->expired = true;
        error_code ignored;
        st->sock->cancel(ignored);
    });
}

void Deadline::arm(tcp::socket& sock, Clock::duration d) {
    State& st = *state_;
    const auto now = Clock::now();
    st.sock = &sock;
    st.at = now + d;
    st.span = d;
    st.armed = true;
    st.expired = false;
    // A pending wait that ends no later than the new deadline is kept.
    if (!st.waiting || st.at < st.wake) start_wait(now);
}

void Deadline::renew() {
    State& st = *state_;
    // Only later: the pending wait, due no later than the new end, waits again when it fires.
    if (st.armed) st.at = Clock::now() + st.span;
}

void Deadline::disarm() {
    state_->armed = false;
    state_->sock = nullptr;
}

}  // namespace pw
