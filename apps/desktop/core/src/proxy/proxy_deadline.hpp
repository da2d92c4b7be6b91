#pragma once
// The deadline of a connection's current step: one timer that cancels the socket's pending
// operations when the step takes too long, re-used by every step that follows.
//
//   pw::Deadline dl(executor);
//   dl.arm(sock, std::chrono::seconds(30));
//   auto [ec, n] = co_await sock.async_read_some(buf, pw::tuple_awaitable);
//   dl.disarm();
//   if (dl.expired()) ...the step timed out...
// A step bounded by progress rather than by its length calls renew() whenever it moves.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace pw {

// Cancels a socket's pending operations when a step takes too long. Steps follow each other
// (one step, one socket at a time); used from the connection's loop only. A late expiry of
// an earlier step never reaches a later one. One timer serves all steps: disarming leaves the
// wait pending and arming only moves the deadline, unless it comes before the pending wait.
class Deadline {
public:
    explicit Deadline(const boost::asio::any_io_executor& ex);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    void arm(boost::asio::ip::tcp::socket& sock, std::chrono::steady_clock::duration d);
    // The step made progress: its whole length starts again from now, so the limit bounds a
    // pause rather than the step (a long answer to a slow reader).
    void renew();
    void disarm();
    [[nodiscard]] bool expired() const;

private:
    struct State;
    void start_wait(std::chrono::steady_clock::time_point now);
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;  // shared with the pending timer handler
};

}  // namespace pw
