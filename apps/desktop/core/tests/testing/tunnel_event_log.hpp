#pragma once
// A tunnel client's events as the test reads them.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/channel.hpp"
#include "support/json.hpp"
#include "tunnel/tunnel_types.hpp"

namespace pw::testing {

using namespace std::chrono_literals;

// One event's JSON form as a short text, e.g. "stateChanged(connecting,null)".
std::string event_summary(const ordered_json& e);

// Drains a tunnel event receiver into a list the test reads.
class EventLog {
public:
    EventLog(boost::asio::any_io_executor ex, Receiver<TunnelEvent> rx);
    std::vector<ordered_json> events() const;  // JSON forms, in order
    std::size_t size() const;
    bool wait_size(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
    // Waits for an event whose JSON matches `pred`; returns its index.
    std::optional<std::size_t> wait_for(const std::function<bool(const ordered_json&)>& pred,
                                        std::chrono::milliseconds timeout = 5s) const;
    bool ended() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace pw::testing
