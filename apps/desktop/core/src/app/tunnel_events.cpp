#include "app/tunnel_events.hpp"

namespace pw {
namespace {

ordered_json field(const ordered_json& ev, const char* key) {
    auto it = ev.find(key);
    return it == ev.end() ? ordered_json(nullptr) : *it;
}

}  // namespace

std::vector<std::pair<std::string, ordered_json>> tunnel_interface_events(const std::string& tunnel_id,
                                                                         const ordered_json& event) {
    std::vector<std::pair<std::string, ordered_json>> out;
    out.emplace_back("tunnel:" + tunnel_id, event);
    std::string type = event.is_object() ? event.value("type", "") : "";
    if (type == "trafficEntry") {
        out.emplace_back("tunnel-traffic", field(event, "entry"));
        return out;
    }
    // Keys in alphabetical order.
    ordered_json s = ordered_json::object();
    if (type == "connected") {
        s["publicUrl"] = field(event, "public_url");
        s["state"] = "connected";
    } else if (type == "disconnected") {
        s["errorMessage"] = field(event, "reason");
        s["state"] = "disconnected";
    } else if (type == "error") {
        s["errorMessage"] = field(event, "message");
        s["state"] = "error";
    } else {  // stateChanged
        s["errorMessage"] = field(event, "message");
        s["state"] = field(event, "state");
    }
    s["tunnelId"] = tunnel_id;
    out.emplace_back("tunnel-state-changed", std::move(s));
    return out;
}

}  // namespace pw
