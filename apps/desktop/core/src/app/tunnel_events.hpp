#pragma once
// The tunnel event pump: every (tunnel id, TunnelEvent) from the tunnel manager becomes the
// per-tunnel event "tunnel:{id}" and either "tunnel-traffic" or "tunnel-state-changed".
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"
#include "tunnel/tunnel_types.hpp"

namespace pw {

// The interface events for one item, in emitting order.
std::vector<std::pair<std::string, ordered_json>> tunnel_interface_events(const std::string& tunnel_id,
                                                                         const TunnelEvent& event);

// Runs until the channel is closed and drained. Emit failures are ignored.
boost::asio::awaitable<void> forward_tunnel_events(AppHandle app, Receiver<std::pair<std::string, TunnelEvent>> rx);

}  // namespace pw
