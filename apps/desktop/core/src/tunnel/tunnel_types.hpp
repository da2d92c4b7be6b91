#pragma once
// Value types of the tunnel subsystem and their JSON forms (written only, never read).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "support/json.hpp"

namespace pw {

// Header names to values; one value per name, the last one set wins.
using HeaderMap = std::map<std::string, std::string>;

enum class TunnelState { disconnected, connecting, connected, reconnecting, error };

const char* to_string(TunnelState s);

struct TunnelTrafficEntry {
    std::string id;
    std::string tunnel_id;
    std::string timestamp;
    std::string method;
    std::string path;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> duration_ms;
    HeaderMap request_headers;
    std::optional<std::string> request_body;
    HeaderMap response_headers;
    std::optional<std::string> response_body;
    std::uint64_t request_size = 0;
    std::optional<std::uint64_t> response_size;
};

namespace tunnel_event {
struct StateChanged {
    TunnelState state;
    std::optional<std::string> message;
};
struct Connected {
    std::string public_url;
};
struct Disconnected {
    std::string reason;
};
struct Error {
    std::string message;
};
struct TrafficEntry {
    TunnelTrafficEntry entry;
};
}  // namespace tunnel_event

using TunnelEvent = std::variant<tunnel_event::StateChanged, tunnel_event::Connected, tunnel_event::Disconnected,
                                 tunnel_event::Error, tunnel_event::TrafficEntry>;

// A tunnel as the manager keeps it live.
struct TunnelInfo {
    std::string id;
    std::string domain_id;
    std::string subdomain;
    std::optional<std::string> public_url;
    TunnelState state = TunnelState::disconnected;
    std::optional<std::string> error_message;
    std::string created_at;

    bool operator==(const TunnelInfo&) const = default;
};

// What a replay returns.
struct ReplayResponse {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::optional<std::string> body;
    std::uint64_t duration_ms = 0;
};

ordered_json to_json(TunnelState s);
ordered_json to_json(const TunnelTrafficEntry& e);
ordered_json to_json(const TunnelEvent& e);
ordered_json to_json(const TunnelInfo& i);
ordered_json to_json(const ReplayResponse& r);
ordered_json headers_to_json(const HeaderMap& h);

}  // namespace pw
