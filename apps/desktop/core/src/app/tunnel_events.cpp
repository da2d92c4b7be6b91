/*
 * Translates tunnel events into the named JSON events that the interface listens to.
 * forward_tunnel_events takes each event from the receiver, has tunnel_interface_events build its
 * name and payload pairs, and emits them in order. Every tunnel event yields two: one under the
 * tunnel's own name and one under a name shared by all tunnels.
 */
#include "app/tunnel_events.hpp"

#include "support/overloaded.hpp"

namespace pw {
namespace {

// An absent text becomes an explicit null, so the key stays in the payload.
ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The "tunnel-state-changed" payload, keys in alphabetical order.
ordered_json state_payload(const char* key, ordered_json value, TunnelState state, const std::string& tunnel_id) {
    // ordered_json keeps insertion order, so key must sort before "state", as "errorMessage" and
    // "publicUrl" do.
    ordered_json s = ordered_json::object();
    s[key] = std::move(value);
    s["state"] = to_string(state);
    s["tunnelId"] = tunnel_id;
    return s;
}

}  // namespace

// For tunnel "t1", a Connected event gives "tunnel:t1" with the full event, then
// "tunnel-state-changed" with the public URL. std::visit needs a handler for each alternative, so
// a new event type must be added here too.
std::vector<std::pair<std::string, ordered_json>> tunnel_interface_events(const std::string& tunnel_id,
                                                                         const TunnelEvent& event) {
    std::vector<std::pair<std::string, ordered_json>> out;
    out.emplace_back("tunnel:" + tunnel_id, to_json(event));
    std::visit(overloaded{
                   [&](const tunnel_event::TrafficEntry& e) { out.emplace_back("tunnel-traffic", to_json(e.entry)); },
                   [&](const tunnel_event::Connected& e) {
                       out.emplace_back("tunnel-state-changed",
                                        state_payload("publicUrl", e.public_url, TunnelState::connected, tunnel_id));
                   },
                   [&](const tunnel_event::Disconnected& e) {
                       out.emplace_back("tunnel-state-changed",
                                        state_payload("errorMessage", e.reason, TunnelState::disconnected, tunnel_id));
                   },
                   [&](const tunnel_event::Error& e) {
                       out.emplace_back("tunnel-state-changed",
                                        state_payload("errorMessage", e.message, TunnelState::error, tunnel_id));
                   },
                   [&](const tunnel_event::StateChanged& e) {
                       // Unlike the cases above, the state comes from the event itself and the
                       // message may be absent.
                       out.emplace_back("tunnel-state-changed",
                                        state_payload("errorMessage", text_or_null(e.message), e.state, tunnel_id));
                   },
               },
               event);
    return out;
}

// Owns the receiver and runs until recv yields nothing. The result of emit is dropped, so a failed
// delivery does not stop later events.
boost::asio::awaitable<void> forward_tunnel_events(AppHandle app, Receiver<std::pair<std::string, TunnelEvent>> rx) {
    while (auto item = co_await rx.recv())
        for (auto& [name, payload] : tunnel_interface_events(item->first, item->second)) (void)app.emit(name, payload);
}

}  // namespace pw
