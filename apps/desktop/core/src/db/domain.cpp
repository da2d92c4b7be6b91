/*
 * Turns a domain and its run state into the texts and JSON that leave the core, and reads a state
 * back from its text. The single-domain and list helpers both end in the same to_json, so the key
 * order is fixed in one place.
 */
#include "db/domain.hpp"

namespace pw {

std::string_view to_string(DomainStatus s) {
    switch (s) {
        case DomainStatus::active: return "active";
        case DomainStatus::inactive: return "inactive";
        case DomainStatus::error: return "error";
        case DomainStatus::starting: return "starting";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "inactive";
}

// Compares against to_string, so the spellings exist only there; matching is exact and
// case-sensitive. A new status must be added to this list too.
std::optional<DomainStatus> parse_domain_status(std::string_view text) {
    for (auto s : {DomainStatus::active, DomainStatus::inactive, DomainStatus::error, DomainStatus::starting})
        if (to_string(s) == text) return s;
    return std::nullopt;
}

void to_json(ordered_json& j, DomainStatus s) { j = std::string(to_string(s)); }

void to_json(ordered_json& j, const Domain& d) {
    j = ordered_json::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["targetHost"] = d.target_host;
    j["targetPort"] = d.target_port;
    j["targetHttps"] = d.target_https;
    j["enabled"] = d.enabled;
    j["status"] = std::string(to_string(d.status));
    j["createdAt"] = d.created_at;
    j["updatedAt"] = d.updated_at;
    // Without an error the key is absent, not null.
    if (d.error) j["error"] = *d.error;
}

ordered_json domain_to_json(const Domain& d) {
    ordered_json j;
    to_json(j, d);
    return j;
}

ordered_json domains_to_json(const std::vector<Domain>& ds) {
    ordered_json arr = ordered_json::array();
    for (const auto& d : ds) arr.push_back(domain_to_json(d));
    return arr;
}

}  // namespace pw
