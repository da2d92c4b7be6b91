#pragma once
// The tunnel event pump: every (tunnel id, TunnelEvent) from the tunnel manager becomes the
// per-tunnel event "tunnel:{id}" and either "tunnel-traffic" or "tunnel-state-changed".
#include <boost/asio/awaitable.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "support/channel.hpp"
#include "tunnel/tunnel_types.hpp"
#include "support/json.hpp"

namespace pw {

// The interface events for one item, in emitting order, from the event's own JSON form.
std::vector<std::pair<std::string, ordered_json>> tunnel_interface_events(const std::string& tunnel_id,
                                                                         const ordered_json& event);

// Runs until the channel is closed and drained. Emit failures are ignored.
template <class Event>
boost::asio::awaitable<void> forward_tunnel_events(AppHandle app, Receiver<std::pair<std::string, Event>> rx) {
    while (auto item = co_await rx.recv()) {
        ordered_json ev;
        if constexpr (std::is_same_v<Event, ordered_json>)
            ev = item->second;
        else
            ev = to_json(item->second);
        for (auto& [name, payload] : tunnel_interface_events(item->first, ev)) (void)app.emit(name, payload);
    }
}

}  // namespace pw
