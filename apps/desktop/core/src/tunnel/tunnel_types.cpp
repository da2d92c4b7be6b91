/*
 * Turns the tunnel value types into JSON objects whose keys keep the order in which they are
 * assigned. The larger converters build on the small ones: states become their names, header maps
 * become objects, and an empty optional becomes null instead of a missing key. An event's traffic
 * entry is nested through that type's own converter.
 */
#include "tunnel/tunnel_types.hpp"

#include "support/overloaded.hpp"

namespace pw {

namespace {
// Both branches must have the same type for the conditional operator, hence the explicit
// ordered_json around the null.
template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}
}  // namespace

const char* to_string(TunnelState s) {
    switch (s) {
        case TunnelState::disconnected: return "disconnected";
        case TunnelState::connecting: return "connecting";
        case TunnelState::connected: return "connected";
        case TunnelState::reconnecting: return "reconnecting";
        case TunnelState::error: return "error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state lacks its case.
    return "disconnected";
}

ordered_json to_json(TunnelState s) { return ordered_json(to_string(s)); }

ordered_json headers_to_json(const HeaderMap& h) {
    // The map's names are unique: appended as they come, without a search per name (which
    // would make a frame with many headers cost the square of their number).
    ordered_json o = ordered_json::object();
    // An ordered_json object is stored as a vector of pairs, which is what makes reserve and
    // emplace_back possible here. emplace_back on that vector does not look for an existing key,
    // so the names must already be unique.
    auto& members = o.get_ref<ordered_json::object_t&>();
    members.reserve(h.size());
    for (const auto& [k, v] : h) members.emplace_back(k, v);
    return o;
}

ordered_json to_json(const TunnelTrafficEntry& e) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["tunnelId"] = e.tunnel_id;
    o["timestamp"] = e.timestamp;
    o["method"] = e.method;
    o["path"] = e.path;
    o["status"] = opt(e.status);
    o["durationMs"] = opt(e.duration_ms);
    o["requestHeaders"] = headers_to_json(e.request_headers);
    o["requestBody"] = opt(e.request_body);
    o["responseHeaders"] = headers_to_json(e.response_headers);
    o["responseBody"] = opt(e.response_body);
    o["requestSize"] = e.request_size;
    o["responseSize"] = opt(e.response_size);
    return o;
}

// The type key tells a reader which other keys to expect. The visitor has one lambda for each
// alternative of TunnelEvent, and a new alternative does not compile until it gets its own.
ordered_json to_json(const TunnelEvent& e) {
    ordered_json o = ordered_json::object();
    std::visit(overloaded{
                   [&](const tunnel_event::StateChanged& v) {
                       o["type"] = "stateChanged";
                       o["state"] = to_json(v.state);
                       o["message"] = opt(v.message);
                   },
                   [&](const tunnel_event::Connected& v) {
                       o["type"] = "connected";
                       // Spelled public_url in this event, whereas the TunnelInfo object below
                       // uses publicUrl; renaming either changes what readers of the JSON must
                       // look for.
                       o["public_url"] = v.public_url;
                   },
                   [&](const tunnel_event::Disconnected& v) {
                       o["type"] = "disconnected";
                       o["reason"] = v.reason;
                   },
                   [&](const tunnel_event::Error& v) {
                       o["type"] = "error";
                       o["message"] = v.message;
                   },
                   [&](const tunnel_event::TrafficEntry& v) {
                       o["type"] = "trafficEntry";
                       o["entry"] = to_json(v.entry);
                   },
               },
               e);
    return o;
}

ordered_json to_json(const TunnelInfo& i) {
    ordered_json o = ordered_json::object();
    o["id"] = i.id;
    o["domainId"] = i.domain_id;
    o["subdomain"] = i.subdomain;
    o["publicUrl"] = opt(i.public_url);
    o["state"] = to_json(i.state);
    o["errorMessage"] = opt(i.error_message);
    o["createdAt"] = i.created_at;
    return o;
}

ordered_json to_json(const ReplayResponse& r) {
    ordered_json o = ordered_json::object();
    o["status"] = r.status;
    o["headers"] = headers_to_json(r.headers);
    o["body"] = opt(r.body);
    o["durationMs"] = r.duration_ms;
    return o;
}

}  // namespace pw
