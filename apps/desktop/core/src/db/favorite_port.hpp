#pragma once
// A favourite port and the process found listening on a port.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace pw {

struct PortProcessInfo {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string process_name;
    std::string command;

    bool operator==(const PortProcessInfo&) const = default;
};

struct FavoritePort {
    std::string id;  // UUID v4
    std::uint16_t port = 0;
    std::optional<std::string> name;
    std::string created_at;  // RFC 3339
    std::optional<PortProcessInfo> status;  // never stored; none on every read

    bool operator==(const FavoritePort&) const = default;
};

// Keys: port, pid, processName, command.
void to_json(ordered_json& j, const PortProcessInfo& p);
// Keys: id, port, name, createdAt, status (null when none; always written).
void to_json(ordered_json& j, const FavoritePort& f);
ordered_json favorite_ports_to_json(const std::vector<FavoritePort>& fs);

}  // namespace pw
