#include <cstdint>
#include <optional>
#include <string>

#include "commands/groups.hpp"

namespace pw::commands {
namespace {

// Placeholder body until this group lands: every call is answered "Not implemented".
constexpr auto not_implemented = [](CommandContext&, auto...) -> boost::asio::awaitable<Result<void>> {
    co_return fail("Not implemented");
};

}  // namespace

std::vector<Command> traffic_commands() {
    return {
        task_command("get_traffic", not_implemented, arg<std::optional<ordered_json>>("filter"),
                     arg<std::optional<std::uint32_t>>("limit"), arg<std::optional<std::uint32_t>>("offset")),
        task_command("get_traffic_detail", not_implemented, arg<std::string>("id")),
        task_command("clear_traffic", not_implemented, arg<std::optional<ordered_json>>("filter")),
        task_command("replay_request", not_implemented, arg<std::string>("id"),
                     arg<std::optional<ordered_json>>("modifications")),
    };
}

}  // namespace pw::commands
