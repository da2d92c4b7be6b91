#pragma once
// The favourite ports: stored labels, each answered with the process listening on it now.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"

namespace pw::commands {

// The argument of add_favorite_port.
struct CreateFavoritePortInput {
    std::uint16_t port = 0;
    std::optional<std::string> name;
};

template <>
struct JsonDecode<CreateFavoritePortInput> {
    static Result<CreateFavoritePortInput> decode(const ordered_json& v);
};

}  // namespace pw::commands
