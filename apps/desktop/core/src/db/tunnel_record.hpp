#pragma once
// A tunnel as stored: one row of `tunnels`. It has no JSON form (the live view is TunnelInfo).
#include <optional>
#include <string>

namespace pw {

struct TunnelRecord {
    std::string id;         // UUID v4
    std::string domain_id;  // a domain's id, or "webhook:" + webhook id
    std::string subdomain;
    std::string server_url;
    std::optional<std::string> auth_token;  // never set
    bool enabled = true;
    std::string created_at;  // RFC 3339

    bool operator==(const TunnelRecord&) const = default;
};

}  // namespace pw
