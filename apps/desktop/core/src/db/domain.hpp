#pragma once
// A local domain: `<name>.localhost` routed to a local server. Plain value, copied freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace pw {

// Run state within this process; never stored (a domain read from the database is inactive).
enum class DomainStatus : std::uint8_t { active, inactive, error, starting };

// "active", "inactive", "error", "starting".
std::string_view to_string(DomainStatus s);
std::optional<DomainStatus> parse_domain_status(std::string_view text);

struct Domain {
    std::string id;           // UUID v4
    std::string name;         // as entered, normally ending in ".localhost"
    std::string target_host;  // "localhost" when the creator gives none
    std::uint16_t target_port = 0;
    bool target_https = false;
    bool enabled = true;
    DomainStatus status = DomainStatus::inactive;
    std::string created_at;  // RFC 3339
    std::string updated_at;  // RFC 3339
    // Why the status is "error" (a route that could not be written); never stored.
    std::optional<std::string> error;

    bool operator==(const Domain&) const = default;
};

// Keys in this order: id, name, targetHost, targetPort, targetHttps, enabled, status,
// createdAt, updatedAt, then "error" only while there is one. `ordered_json j = domain;` works too.
void to_json(ordered_json& j, DomainStatus s);
void to_json(ordered_json& j, const Domain& d);
ordered_json domain_to_json(const Domain& d);
ordered_json domains_to_json(const std::vector<Domain>& ds);

}  // namespace pw
