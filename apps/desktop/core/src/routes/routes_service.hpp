#pragma once
// The routes file: one "name:port" line per route, the only channel between the code that
// starts and stops domains and the proxy. RoutesService is the stateless writer; the proxy
// reads the file with read_routes_file / parse_routes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.hpp"

namespace pw {

inline constexpr const char* kRoutesPath = "/tmp/pondwisp-routes";

// Hashes names as views, so a table is searched with a std::string_view and no copy.
struct RouteNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Full domain name -> port, compared byte for byte.
using RouteTable = std::unordered_map<std::string, std::uint16_t, RouteNameHash, std::equal_to<>>;

// Parses routes text: lines split at LF (a CR before the LF goes with it, a final LF adds no
// line); a line is split at its first colon; the port is an optional "+" and 1+ digits <= 65535.
// Malformed lines are skipped; a later line for the same name wins.
RouteTable parse_routes(std::string_view text);
// The port text of a routes line, or nothing when it is not a valid port.
std::optional<std::uint16_t> parse_route_port(std::string_view text);

enum class RoutesReadState {
    ok,          // text holds the file's content
    unreadable,  // missing, an I/O error or not UTF-8
    refused,     // a symbolic link, a file of another user, or not a regular file
};
struct RoutesRead {
    RoutesReadState state = RoutesReadState::unreadable;
    std::string text;
    std::string error;  // why it was unreadable or refused
};
// Reads the routes file without following a symbolic link; only an owned regular file is used.
RoutesRead read_routes_file(const std::filesystem::path& path);

class RoutesService {
public:
    RoutesService() = delete;

    // Adds or replaces the route of the full name of `name`, rewriting the whole file from its
    // parsed lines. Refuses names with CR, LF, NUL or ':' (they would forge other lines).
    static Result<void> add_route(std::string_view name, std::uint16_t port,
                                  const std::filesystem::path& path = kRoutesPath);
    // Removes every line that begins with the full name and ':'; other lines stay as they are.
    // An unreadable file is left alone and the call succeeds.
    static Result<void> remove_route(std::string_view name, const std::filesystem::path& path = kRoutesPath);
    // Writes the file empty (the exit clean-up); a refused path is left alone. Never fails.
    static void clear_routes(const std::filesystem::path& path = kRoutesPath);
};

}  // namespace pw
