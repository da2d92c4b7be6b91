/*
 * Writes favourite ports and the process found on a port as JSON, with the status object nested in
 * its favourite. Missing values become null, so a favourite has the same keys each time.
 */
#include "db/favorite_port.hpp"

namespace pw {

void to_json(ordered_json& j, const PortProcessInfo& p) {
    j = ordered_json::object();
    j["port"] = p.port;
    j["pid"] = p.pid;
    j["processName"] = p.process_name;
    j["command"] = p.command;
}

void to_json(ordered_json& j, const FavoritePort& f) {
    j = ordered_json::object();
    j["id"] = f.id;
    j["port"] = f.port;
    // Both arms must have one type, hence the explicit ordered_json around the text and the null.
    j["name"] = f.name ? ordered_json(*f.name) : ordered_json(nullptr);
    j["createdAt"] = f.created_at;
    if (f.status) {
        ordered_json s;
        to_json(s, *f.status);
        j["status"] = std::move(s);
    } else {
        j["status"] = nullptr;
    }
}

ordered_json favorite_ports_to_json(const std::vector<FavoritePort>& fs) {
    ordered_json arr = ordered_json::array();
    for (const auto& f : fs) {
        ordered_json j;
        to_json(j, f);
        arr.push_back(std::move(j));
    }
    return arr;
}

}  // namespace pw
