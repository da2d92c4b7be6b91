#pragma once
// The arguments of the domain commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"

namespace pw::commands {

struct CreateDomainRequest {
    std::string name;
    std::optional<std::string> target_host;
    std::uint16_t target_port = 0;
    std::optional<bool> target_https;
};

// Every field optional: what it holds replaces the domain's field.
struct UpdateDomainRequest {
    std::optional<std::string> name;
    std::optional<std::string> target_host;
    std::optional<std::uint16_t> target_port;
    std::optional<bool> target_https;
};

template <>
struct JsonDecode<CreateDomainRequest> {
    static Result<CreateDomainRequest> decode(const ordered_json& v);
};
template <>
struct JsonDecode<UpdateDomainRequest> {
    static Result<UpdateDomainRequest> decode(const ordered_json& v);
};

// A name a new or renamed domain may take: not empty, "." or "..", and without CR, LF, NUL,
// ":" or "/" (its route line and certificate folder could not hold it).
Result<void> check_new_domain_name(std::string_view name);

}  // namespace pw::commands
