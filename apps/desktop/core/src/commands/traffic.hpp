#pragma once
// The arguments of the traffic commands.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/args.hpp"

namespace pw::commands {

// Keys in snake case, all optional.
struct TrafficFilter {
    std::optional<std::string> domain_id;
    std::optional<std::string> method;
    std::optional<std::uint16_t> status;
    std::optional<bool> is_webhook;
};

using HeaderPair = std::pair<std::string, std::string>;

struct RequestModifications {
    std::optional<std::string> method;
    std::optional<std::string> url;
    std::optional<std::vector<HeaderPair>> headers;  // [name, value] arrays
    std::optional<std::string> body;
};

// A [name, value] array of two texts.
template <>
struct JsonDecode<HeaderPair> {
    static Result<HeaderPair> decode(const ordered_json& v);
};
template <>
struct JsonDecode<TrafficFilter> {
    static Result<TrafficFilter> decode(const ordered_json& v);
};
template <>
struct JsonDecode<RequestModifications> {
    static Result<RequestModifications> decode(const ordered_json& v);
};

}  // namespace pw::commands
