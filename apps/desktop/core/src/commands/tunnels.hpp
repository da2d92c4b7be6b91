#pragma once
// The arguments of the tunnel commands.
#include <optional>
#include <string>

#include "commands/args.hpp"

namespace pw::commands {

// The argument of replay_tunnel_request: a request a tunnel once carried.
struct ReplayRequest {
    std::string tunnel_id;
    std::string method;
    std::string path;
    StringMap headers;
    std::optional<std::string> body;  // Base64
};

template <>
struct JsonDecode<ReplayRequest> {
    static Result<ReplayRequest> decode(const ordered_json& v);
};

}  // namespace pw::commands
